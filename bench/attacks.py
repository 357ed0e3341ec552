#!/usr/bin/env python3
"""Runs each hostile load the tunnel server is hardened against, on loopback, against the
release build, and prints what an operator wants to know: did the attack get through, did
others still get served, and what it cost the server (memory, descriptors, log).

Usage: bench/attacks.py BUILD_DIR [--quick]

BUILD_DIR holds cmd/server/tunnel-server and cmd/agent/tunnel-agent (build/release after
`make build`). --quick divides the counts by ten (and shortens the holds) for a smoke run.

Every attack runs against a fresh server with one agent (subdomain "app") in front of a small
HTTP service of this script ("/" says hello, "/big" sends 8 MiB). For each, the server's
resident memory, descriptors and log size are read before, at the peak, and a few seconds
after; at the peak a visitor from 127.0.0.9 (an address no attack uses) asks app.localhost a
few times, and a new agent connects with a subdomain of its own. Attackers use source
addresses of their own on 127.0.0.0/8. The IPv6 case adds addresses from fd00:7e57::/32 to the
loopback interface for its run and removes them afterwards; it is skipped when that is not
allowed. Everything is bounded in count and time, and every process started is stopped.
"""

import argparse
import errno
import http.server
import os
import re
import resource
import secrets
import select
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

BIG = 8 << 20
AFTER_SECONDS = 3.0  # the "after" figures are read this long after an attack stops
PROBE_ADDR = "127.0.0.9"
IP_BIND_ADDRESS_NO_PORT = getattr(socket, "IP_BIND_ADDRESS_NO_PORT", 24)

QUICK = False
BUILD = ""
WORK = ""
TOKEN = ""
TOKENS_FILE = ""
SERVICE_PORT = 0
PROCS = []        # every process started, stopped in the end whatever happens
V6_ADDED = []     # IPv6 addresses added to lo, removed in the end whatever happens


def n_(count):
    """A count of the full run, divided by ten for --quick."""
    return max(1, count // 10) if QUICK else count


def t_(seconds):
    """A hold of the full run, shortened for --quick."""
    return max(1.0, seconds / 4) if QUICK else seconds


def say(text=""):
    print(text, flush=True)


# ---------------------------------------------------------------------------------------------
# The local service behind the tunnel.

class ServiceHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"  # keep-alive, as a real application server would
    timeout = 600                  # a handler blocked on a stalled visitor ends at some point

    def do_GET(self):
        if self.path == "/big":
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Content-Length", str(BIG))
            self.end_headers()
            chunk = b"x" * 65536
            try:
                for _ in range(BIG // len(chunk)):
                    self.wfile.write(chunk)
            except OSError:
                self.close_connection = True
            return
        body = b"hello"
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


class Service(http.server.ThreadingHTTPServer):
    daemon_threads = True
    request_queue_size = 4096

    def handle_error(self, request, client_address):
        pass  # visitors that vanish are the point of several attacks


# ---------------------------------------------------------------------------------------------
# Processes.

class Proc:
    def __init__(self, args, log_path):
        self.args = args
        self.log_path = log_path
        self._log = open(log_path, "wb")
        self.p = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=self._log,
                                  stderr=subprocess.STDOUT, start_new_session=True)
        PROCS.append(self)

    @property
    def pid(self):
        return self.p.pid

    def text(self):
        try:
            with open(self.log_path, "rb") as f:
                return f.read().decode("utf-8", "replace")
        except OSError:
            return ""

    def log_size(self):
        try:
            return os.path.getsize(self.log_path)
        except OSError:
            return 0

    def wait_for(self, pattern, timeout):
        """Seconds until pattern shows in the log, or None after timeout or an early exit."""
        start = time.monotonic()
        rx = re.compile(pattern)
        while time.monotonic() - start < timeout:
            if rx.search(self.text()):
                return time.monotonic() - start
            if self.p.poll() is not None:
                return None
            time.sleep(0.05)
        return None

    def stop(self, signals=(signal.SIGTERM, signal.SIGTERM)):
        """Signals the process itself (by its id), then kills it if it lingers."""
        if self.p.poll() is None:
            for i, sig in enumerate(signals):
                try:
                    self.p.send_signal(sig)
                except ProcessLookupError:
                    break
                try:
                    self.p.wait(timeout=0.3 if i + 1 < len(signals) else 3)
                    break
                except subprocess.TimeoutExpired:
                    pass
            if self.p.poll() is None:
                self.p.kill()
                try:
                    self.p.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    pass
        try:
            self._log.close()
        except OSError:
            pass
        if self in PROCS:
            PROCS.remove(self)


def proc_figures(pid):
    """(resident KiB, open descriptors) of a process; (0, 0) once it is gone."""
    rss = 0
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    rss = int(line.split()[1])
        fds = len(os.listdir(f"/proc/{pid}/fd"))
    except OSError:
        return 0, 0
    return rss, fds


class Server:
    """A tunnel server with the agent "app" connected, for one attack."""

    def __init__(self, name, flags=(), public="127.0.0.1:0"):
        self.name = name
        args = [os.path.join(BUILD, "cmd/server/tunnel-server"), "-listen", "127.0.0.1:0",
                "-public", public, "-tokens-file", TOKENS_FILE, *flags]
        self.flags = list(flags)
        self.proc = Proc(args, os.path.join(WORK, f"server-{name}.log"))
        self.agents = []
        if self.proc.wait_for(r"Visitors: listening on", 10) is None:
            raise RuntimeError(f"server did not start: {self.proc.text()[-2000:]}")
        text = self.proc.text()
        self.control_port = int(re.search(r"Agents: listening on \S+:(\d+)", text).group(1))
        m = re.search(r"Visitors: listening on (\S+):(\d+)", text)
        self.public_host = m.group(1).strip("[]")
        self.public_port = int(m.group(2))
        self.app = self.start_agent("app")
        if self.app.wait_for(r"Tunnel established", 20) is None:
            raise RuntimeError(f"agent did not connect: {self.app.text()[-2000:]}")

    def start_agent(self, subdomain, local=None):
        args = [os.path.join(BUILD, "cmd/agent/tunnel-agent"), "-server",
                f"http://127.0.0.1:{self.control_port}",
                "-local", local or f"127.0.0.1:{SERVICE_PORT}",
                "-subdomain", subdomain, "-token", TOKEN]
        p = Proc(args, os.path.join(WORK, f"agent-{self.name}-{subdomain}.log"))
        self.agents.append(p)
        return p

    def figures(self):
        rss, fds = proc_figures(self.proc.pid)
        return {"rss": rss, "fds": fds, "log": self.proc.log_size()}

    def metrics(self):
        """Non-zero refusals and visitor outcomes from /metrics (asked from 127.0.0.1)."""
        r = http_exchange("127.0.0.1", self.control_port,
                          b"GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n",
                          timeout=5, max_body=1 << 20)
        out = {}
        if r.status != 200:
            return out
        for line in r.body.decode("utf-8", "replace").splitlines():
            m = re.match(r'tunnel_(refusals|visitor_connections)_total\{(?:reason|outcome)="([^"]+)"\} (\d+)', line)
            if m and int(m.group(3)) > 0:
                out[("refused " if m.group(1) == "refusals" else "ended ") + m.group(2)] = int(m.group(3))
        return out

    def close(self):
        for a in self.agents:
            a.stop()
        self.proc.stop()


class Sampler(threading.Thread):
    """Reads the server's figures every 200 ms and keeps the highest."""

    def __init__(self, server):
        super().__init__(daemon=True)
        self.server = server
        self.stop_event = threading.Event()
        self.peak = server.figures()

    def run(self):
        while not self.stop_event.wait(0.2):
            f = self.server.figures()
            for k in f:
                self.peak[k] = max(self.peak[k], f[k])

    def finish(self):
        self.stop_event.set()
        self.join(5)
        f = self.server.figures()
        for k in f:
            self.peak[k] = max(self.peak[k], f[k])
        return self.peak


# ---------------------------------------------------------------------------------------------
# Sockets.

def family_of(addr):
    return socket.AF_INET6 if ":" in addr else socket.AF_INET


def open_from(src, dst, port, timeout=5.0, blocking_connect=True):
    """A TCP connection from the source address src (any port) to dst:port."""
    s = socket.socket(family_of(dst), socket.SOCK_STREAM)
    try:
        if family_of(dst) == socket.AF_INET:
            # The port is chosen at connect, per destination: many connections from one address.
            s.setsockopt(socket.IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, 1)
        s.bind((src, 0))
        if blocking_connect:
            s.settimeout(timeout)
            s.connect((dst, port))
        else:
            s.setblocking(False)
            rc = s.connect_ex((dst, port))
            if rc not in (0, errno.EINPROGRESS):
                raise OSError(rc, os.strerror(rc))
    except BaseException:
        s.close()
        raise
    return s


class Answer:
    def __init__(self):
        self.status = None
        self.headers = {}
        self.body = b""
        self.seconds = 0.0
        self.error = ""


def read_answer(s, deadline, max_body=1 << 20):
    """Reads one HTTP answer from s (blocking, until deadline)."""
    a = Answer()
    buf = b""
    try:
        while b"\r\n\r\n" not in buf:
            s.settimeout(max(0.01, deadline - time.monotonic()))
            chunk = s.recv(65536)
            if not chunk:
                a.error = "closed before an answer" if not buf else "closed inside the head"
                return a
            buf += chunk
        head, _, rest = buf.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        m = re.match(r"HTTP/1\.[01] (\d{3})", lines[0])
        a.status = int(m.group(1)) if m else None
        for line in lines[1:]:
            k, _, v = line.partition(":")
            a.headers[k.strip().lower()] = v.strip()
        want = int(a.headers.get("content-length", "-1"))
        body = rest
        while (want < 0 or len(body) < want) and len(body) < max_body:
            s.settimeout(max(0.01, deadline - time.monotonic()))
            chunk = s.recv(65536)
            if not chunk:
                break
            body += chunk
        a.body = body[:want] if want >= 0 else body
    except socket.timeout:
        a.error = "timed out"
    except ConnectionResetError:
        a.error = "reset"
    except OSError as e:
        a.error = e.strerror or str(e)
    return a


def http_exchange(src, port, request, timeout=10.0, dst="127.0.0.1", max_body=1 << 20):
    """Sends one request on a new connection and reads the answer."""
    start = time.monotonic()
    deadline = start + timeout
    try:
        s = open_from(src, dst, port, timeout=timeout)
    except OSError as e:
        a = Answer()
        a.error = "connect: " + (e.strerror or str(e))
        a.seconds = time.monotonic() - start
        return a
    try:
        s.settimeout(timeout)
        s.sendall(request)
        a = read_answer(s, deadline, max_body)
    except OSError as e:
        a = Answer()
        a.error = e.strerror or str(e)
    finally:
        s.close()
    a.seconds = time.monotonic() - start
    return a


def peek_state(s):
    """What a connection we never read from holds: (state, status, reset) where state is open,
    answered or eof, status the answer's code if one is there, reset whether it was reset."""
    try:
        s.setblocking(False)  # a socket with a time-out would wait for data before peeking
    except OSError:
        return "eof", None, False
    try:
        err = s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
    except OSError:
        err = 0
    reset = err == errno.ECONNRESET
    try:
        data = s.recv(64, socket.MSG_PEEK | socket.MSG_DONTWAIT)
    except BlockingIOError:
        return "open", None, reset
    except ConnectionResetError:
        return "eof", None, True
    except OSError:
        return "eof", None, reset
    if not data:
        return "eof", None, reset
    m = re.match(rb"HTTP/1\.[01] (\d{3})", data)
    return "answered", int(m.group(1)) if m else None, reset


def close_all(socks):
    for s in socks:
        try:
            s.close()
        except OSError:
            pass
    socks.clear()


def visit_request(host="app.localhost", path="/"):
    return f"GET {path} HTTP/1.1\r\nHost: {host}\r\nConnection: close\r\n\r\n".encode()


# ---------------------------------------------------------------------------------------------
# What a bystander sees during an attack: a visitor from an address of its own, and a new agent.

class Bystander(threading.Thread):
    def __init__(self, server, count=5, interval=0.5, src=PROBE_ADDR, agent=True):
        super().__init__(daemon=True)
        self.server = server
        self.count = count
        self.interval = interval
        self.src = src
        self.want_agent = agent
        self.results = []
        self.agent_seconds = None
        self.agent_tried = False
        Bystander.serial += 1
        self.subdomain = f"newcomer{Bystander.serial}"

    serial = 0

    def run(self):
        waiter = None
        if self.want_agent:
            self.agent_tried = True
            agent = self.server.start_agent(self.subdomain)

            def wait():
                self.agent_seconds = agent.wait_for(r"Tunnel established", 20)
            waiter = threading.Thread(target=wait, daemon=True)
            waiter.start()
        dst = self.server.public_host
        for i in range(self.count):
            if i:
                time.sleep(self.interval)
            self.results.append(http_exchange(self.src, self.server.public_port, visit_request(),
                                              timeout=10, dst=dst))
        if waiter is not None:
            waiter.join(25)

    def summary(self):
        ok = [r for r in self.results if r.status == 200 and r.body == b"hello"]
        text = f"{len(ok)}/{len(self.results)}"
        if ok:
            text += f", {statistics.median(r.seconds for r in ok) * 1000:.0f} ms"
        bad = [r for r in self.results if not (r.status == 200 and r.body == b"hello")]
        if bad:
            b = bad[0]
            text += f" (failed: {b.status or b.error})"
        return text

    def agent_summary(self):
        if not self.agent_tried:
            return "-"
        return "no" if self.agent_seconds is None else f"yes, {self.agent_seconds:.1f} s"


# ---------------------------------------------------------------------------------------------
# The attacks. Each gets a fresh server and returns (summary for the table, detail lines); it
# starts the bystander at its peak through ctx.

class Ctx:
    def __init__(self, server):
        self.server = server
        self.bystander = None
        self.sampler = None

    def bystand(self, **kw):
        self.bystander = Bystander(self.server, **kw)
        self.bystander.start()
        return self.bystander

    def wait_bystander(self):
        if self.bystander is not None:
            self.bystander.join(60)


def attack_forwarded_for(ctx):
    srv = ctx.server
    by = ctx.bystand()
    two_lines = "X-Forwarded-For: 127.0.0.1\r\nX-Forwarded-For: 198.51.100.7\r\n"
    m = http_exchange("127.0.0.50", srv.control_port,
                      f"GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n{two_lines}"
                      "Connection: close\r\n\r\n".encode())
    own = http_exchange("127.0.0.50", srv.control_port,
                        b"GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
    v = http_exchange("127.0.0.50", srv.public_port,
                      f"GET / HTTP/1.1\r\nHost: app.localhost\r\n{two_lines}"
                      "Connection: close\r\n\r\n".encode())
    ctx.wait_bystander()
    time.sleep(0.5)  # the access line is written as the connection ends
    peers = re.findall(r"access sub=app peer=(\S+)", srv.proc.text())
    proxied = [p for p in peers if not p.startswith(PROBE_ADDR)]
    ok = m.status == 403 and proxied == ["198.51.100.7"]
    summary = (f"/metrics with 2 lines: {m.status or m.error} (proxy's own: {own.status or own.error}); "
               f"visitor: {v.status or v.error}, logged peer={','.join(proxied) or 'none'}"
               f"{'' if ok else ' UNEXPECTED'}")
    return summary, [f"access lines: {peers}"]


def tcp_kernel_mib():
    """Memory the kernel holds for TCP buffers, all sockets of the machine (MiB)."""
    try:
        with open("/proc/net/sockstat") as f:
            for line in f:
                if line.startswith("TCP:"):
                    fields = line.split()
                    return int(fields[fields.index("mem") + 1]) * os.sysconf("SC_PAGE_SIZE") / (1 << 20)
    except (OSError, ValueError):
        pass
    return float("nan")


def server_queued(port):
    """Bytes waiting in the send queues of the server's sockets on port (its visitors), from
    /proc/net/tcp: sent and not yet taken by the visitor, or not yet sent."""
    total = 0
    for name in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(name) as f:
                next(f, None)
                for line in f:
                    fields = line.split()
                    if int(fields[1].rsplit(":", 1)[1], 16) == port and fields[3] == "01":
                        total += int(fields[4].split(":")[0], 16)
        except (OSError, ValueError, IndexError):
            pass
    return total


def attack_slow_readers(ctx, hold, count, sources=("127.0.0.2",)):
    srv = ctx.server
    socks = []
    failed = 0
    req = b"GET /big HTTP/1.1\r\nHost: app.localhost\r\n\r\n"
    kernel_before = tcp_kernel_mib()
    kernel_peak = kernel_before
    queued_peak = 0
    start = time.monotonic()
    try:
        for i in range(count):
            try:
                s = open_from(sources[i % len(sources)], "127.0.0.1", srv.public_port, timeout=5)
                s.sendall(req)
                socks.append(s)
            except OSError:
                failed += 1
        opened = time.monotonic() - start
        time.sleep(min(2.0, hold / 4))
        ctx.bystand(count=5, interval=max(0.5, (hold - 4) / 5))
        while time.monotonic() - start < hold:
            kernel_peak = max(kernel_peak, tcp_kernel_mib())
            queued_peak = max(queued_peak, server_queued(srv.public_port))
            time.sleep(0.5)
        ctx.wait_bystander()
        states = [peek_state(s) for s in socks]
    finally:
        close_all(socks)
    by_status = {}
    resets = 0
    for state, status, reset in states:
        key = str(status) if status else ("no answer" if state == "open" else "closed, no answer")
        by_status[key] = by_status.get(key, 0) + 1
        resets += reset
    agent_log = srv.app.text()
    write_timeouts = agent_log.count("connection write timeout")
    reconnects = agent_log.count("Reconnecting")
    statuses = ", ".join(f"{k}: {v}" for k, v in sorted(by_status.items()))
    summary = (f"{count - failed} sent ({statuses}), held unread {hold:.0f} s; reset: {resets}; "
               f"agent: {write_timeouts} write timeouts, {reconnects} reconnects")
    return summary, [f"opened in {opened:.1f} s from {len(sources)} address(es), "
                     f"{failed} connects failed",
                     f"queued in the server's visitor sockets at the peak: "
                     f"{queued_peak / (1 << 20):.1f} MiB "
                     f"({queued_peak / 1024 / max(1, by_status.get('200', 0)):.0f} KiB per visitor "
                     f"that got its 200)",
                     f"kernel TCP memory of the whole machine (visitors, agent and service sockets "
                     f"included): {kernel_before:.0f} MiB before, {kernel_peak:.0f} MiB at the peak"]


def attack_keepalive(ctx, count):
    srv = ctx.server
    socks = []
    counts = {}
    bodies = {}
    # The bystander asks during the burst and the second after it, while the refused
    # connections are still being ended.
    ctx.bystand(count=10, interval=0.2)
    start = time.monotonic()
    try:
        for _ in range(count):
            try:
                s = open_from("127.0.0.3", "127.0.0.1", srv.public_port, timeout=5)
            except OSError:
                counts["connect failed"] = counts.get("connect failed", 0) + 1
                continue
            socks.append(s)
            try:
                s.sendall(b"GET / HTTP/1.1\r\nHost: app.localhost\r\n\r\n")
                a = read_answer(s, time.monotonic() + 10)
            except OSError as e:
                a = Answer()
                a.error = e.strerror or str(e)
            key = str(a.status) if a.status else a.error
            counts[key] = counts.get(key, 0) + 1
            if a.status and a.status != 200:
                bodies.setdefault(a.status, a.body.decode("utf-8", "replace").strip())
        opened = time.monotonic() - start
        ctx.wait_bystander()
        time.sleep(2)
        late = http_exchange(PROBE_ADDR, srv.public_port, visit_request(), timeout=10)
        still = sum(1 for s in socks if peek_state(s)[0] == "open")
    finally:
        close_all(socks)
    statuses = ", ".join(f"{k}: {v}" for k, v in sorted(counts.items()))
    others = srv.metrics().get("refused visitors_per_agent", 0)
    summary = (f"{count} keep-alive: {statuses}; still open at the end: {still}; others refused "
               f"for the agent's total (503): {others}; a visitor 2 s later: "
               f"{late.status or late.error}")
    return summary, [f"requests done in {opened:.1f} s"] + [f"{k} says: {v!r}" for k, v in bodies.items()]


def unfinished_heads(ctx, sources, per_source, rounds, round_seconds, dst="127.0.0.1",
                     bystander_kw=None):
    """per_source connections from each source, each sending an unfinished request line; all
    are reopened every round_seconds. Each round is read just before the next: held (still
    open without an answer), answered (by status) or closed without an answer (shed)."""
    srv = ctx.server
    socks = []
    tally = {}
    connect_failed = 0
    start = time.monotonic()
    try:
        for r in range(rounds):
            round_start = start + r * round_seconds
            while time.monotonic() < round_start:
                time.sleep(0.05)
            close_all(socks)
            for src in sources:
                for _ in range(per_source):
                    try:
                        s = open_from(src, dst, srv.public_port, timeout=3)
                        s.sendall(b"GET / HTTP/1.1\r\n")
                        socks.append(s)
                    except OSError:
                        connect_failed += 1
            if r == 0:
                ctx.bystand(**(bystander_kw or {}))
            read_at = round_start + max(0.5, min(round_seconds - 0.5, 9.5))
            while time.monotonic() < read_at:
                time.sleep(0.05)
            for s in socks:
                state, status, reset = peek_state(s)
                key = ("held" if state == "open" else
                       f"answered {status}" if status else
                       "reset, no answer" if reset else "cut, no answer")
                tally[key] = tally.get(key, 0) + 1
        while time.monotonic() < start + rounds * round_seconds:
            time.sleep(0.05)
        ctx.wait_bystander()
    finally:
        close_all(socks)
    return tally, connect_failed


def attack_slow_heads(ctx, per_source, rounds, round_seconds):
    sources = [f"127.0.1.{i}" for i in range(1, 18)]
    tally, failed = unfinished_heads(ctx, sources, per_source, rounds, round_seconds,
                                     bystander_kw={"count": 6,
                                                   "interval": (rounds * round_seconds - 3) / 6})
    total = len(sources) * per_source
    text = ", ".join(f"{k}: {v}" for k, v in sorted(tally.items()))
    summary = f"{len(sources)}x{per_source}={total} heads x {rounds} rounds: {text}"
    return summary, [f"{failed} connects failed; the tally is taken 9.5 s into each round"]


V6_PREFIX = "fd00:7e57:0:1::"   # the attacker's /64
V6_OTHER = "fd00:7e57:0:2::9"   # a bystander in another /64


def v6_setup(count):
    """Adds count addresses of one /64 (and the bystander's) to lo; False when not allowed."""
    if not shutil.which("ip"):
        return False
    addrs = [f"{V6_PREFIX}{i:x}" for i in range(1, count + 1)] + [V6_OTHER]
    for a in addrs:
        # Left over by a run that was killed: removed first, so that ours is added afresh.
        subprocess.run(["ip", "-6", "addr", "del", f"{a}/128", "dev", "lo"],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        r = subprocess.run(["ip", "-6", "addr", "add", f"{a}/128", "dev", "lo", "nodad"],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if r.returncode != 0:
            return False
        V6_ADDED.append(a)
    return True


def v6_teardown():
    while V6_ADDED:
        a = V6_ADDED.pop()
        subprocess.run(["ip", "-6", "addr", "del", f"{a}/128", "dev", "lo"],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def attack_v6_heads(ctx, per_source, hold):
    sources = [f"{V6_PREFIX}{i:x}" for i in range(1, 18)]
    tally, failed = unfinished_heads(ctx, sources, per_source, 1, hold, dst="::1",
                                     bystander_kw={"count": 5, "interval": 1.0, "src": V6_OTHER})
    total = len(sources) * per_source
    text = ", ".join(f"{k}: {v}" for k, v in sorted(tally.items()))
    summary = f"{len(sources)} addresses of one /64 x {per_source}={total} heads: {text}"
    return summary, [f"{failed} connects failed; bystander from {V6_OTHER} (another /64)"]


def attack_control_junk(ctx, sources, per_source, every, duration):
    """Connections to the agents' port that send a request every `every` seconds and are
    reopened whenever the server closes them, for `duration` seconds."""
    srv = ctx.server
    req = b"GET /junk HTTP/1.1\r\nHost: x\r\n\r\n"
    ep = select.epoll()
    slots = {}  # fd -> [socket, source, connected, next_send]
    pending_sources = [src for src in sources for _ in range(per_source)]
    stats = {"connects": 0, "connect_failed": 0, "closed_by_server": 0, "requests": 0}
    answers = {}
    open_now = peak_open = 0
    start = time.monotonic()
    end = start + duration
    bystander_started = False

    def connect(src):
        nonlocal open_now
        try:
            s = open_from(src, "127.0.0.1", srv.control_port, blocking_connect=False)
        except OSError:
            stats["connect_failed"] += 1
            pending_sources.append(src)
            return
        stats["connects"] += 1
        slots[s.fileno()] = [s, src, False, 0.0]
        ep.register(s.fileno(), select.EPOLLOUT | select.EPOLLIN | select.EPOLLRDHUP)

    def drop(fd, by_server):
        nonlocal open_now
        s, src, connected, _ = slots.pop(fd)
        try:
            ep.unregister(fd)
        except OSError:
            pass
        s.close()
        if connected:
            open_now -= 1
        if by_server:
            stats["closed_by_server"] += 1
        pending_sources.append(src)

    try:
        while time.monotonic() < end:
            # Reconnect what was closed, a bounded batch at a time so the loop stays responsive.
            for _ in range(min(len(pending_sources), 512)):
                connect(pending_sources.pop(0))
            now = time.monotonic()
            if not bystander_started and now - start >= min(5.0, duration / 4):
                ctx.bystand(count=5, interval=max(0.5, (duration - 10) / 5))
                bystander_started = True
            for fd, ev in ep.poll(0.05):
                slot = slots.get(fd)
                if slot is None:
                    continue
                s = slot[0]
                if not slot[2] and ev & select.EPOLLOUT:
                    if s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) != 0:
                        stats["connect_failed"] += 1
                        drop(fd, False)
                        continue
                    slot[2] = True
                    open_now += 1
                    peak_open = max(peak_open, open_now)
                    ep.modify(fd, select.EPOLLIN | select.EPOLLRDHUP)
                    try:
                        s.send(req)
                        stats["requests"] += 1
                    except OSError:
                        drop(fd, True)
                        continue
                    slot[3] = time.monotonic() + every
                if ev & (select.EPOLLIN | select.EPOLLRDHUP | select.EPOLLHUP | select.EPOLLERR):
                    try:
                        data = s.recv(65536)
                    except BlockingIOError:
                        continue
                    except OSError:
                        data = b""
                    if not data:
                        drop(fd, True)
                        continue
                    for code in re.findall(rb"HTTP/1\.[01] (\d{3})", data):
                        answers[code.decode()] = answers.get(code.decode(), 0) + 1
            now = time.monotonic()
            for fd, slot in list(slots.items()):
                if slot[2] and now >= slot[3]:
                    try:
                        slot[0].send(req)
                        stats["requests"] += 1
                        slot[3] = now + every
                    except OSError:
                        drop(fd, True)
        ctx.wait_bystander()
    finally:
        for fd in list(slots):
            slots[fd][0].close()
        slots.clear()
        ep.close()
    return stats, answers, peak_open


def attack_control_flood(ctx, sources, per_source, every, duration):
    before = ctx.server.figures()["fds"]
    stats, answers, peak_open = attack_control_junk(ctx, sources, per_source, every, duration)
    held = ctx.sampler.peak["fds"] - before if ctx.sampler else 0
    text = ", ".join(f"{k}: {v}" for k, v in sorted(answers.items()))
    summary = (f"{len(sources)}x{per_source}={len(sources) * per_source} wanted; "
               f"{stats['connects']} connects, {stats['closed_by_server']} closed by the server, "
               f"answers {text or 'none'}; held at the peak: {held} server descriptors "
               f"(client side: {peak_open} open at once)")
    return summary, [f"{stats['requests']} requests sent, {stats['connect_failed']} connects failed"]


def attack_log_flood(ctx, count):
    srv = ctx.server
    long_sub = "x" * 60000
    upgrade = ("GET /_control HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
               "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
               "Sec-WebSocket-Version: 13\r\nX-Tunnel-Auth: wrong\r\n"
               f"X-Tunnel-Subdomain: {long_sub}\r\n\r\n").encode()
    visit = f"GET / HTTP/1.1\r\nHost: {long_sub}.localhost\r\nConnection: close\r\n\r\n".encode()
    log_before = srv.proc.log_size()
    ctx.bystand(count=5, interval=0.5)
    counts = {}
    start = time.monotonic()
    for i in range(count):
        for what, port, req in (("upgrade", srv.control_port, upgrade),
                                ("visitor", srv.public_port, visit)):
            a = http_exchange("127.0.0.7", port, req, timeout=5)
            key = f"{what} {a.status or a.error}"
            counts[key] = counts.get(key, 0) + 1
    took = time.monotonic() - start
    ctx.wait_bystander()
    time.sleep(0.5)
    growth = srv.proc.log_size() - log_before
    text = ", ".join(f"{k}: {v}" for k, v in sorted(counts.items()))
    summary = (f"{2 * count} requests in {took:.1f} s ({text}); log +{growth} bytes "
               f"({growth / (2 * count):.0f} per request)")
    lines = srv.proc.text().splitlines()
    longest = max((len(l) for l in lines), default=0)
    return summary, [f"longest log line: {longest} bytes"]


def attack_pairing(ctx, sources, per_source):
    srv = ctx.server
    req = (b"POST /api/auth/device/init HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n"
           b"Connection: close\r\n\r\n")
    ctx.bystand(count=5, interval=0.5)
    counts = {}
    start = time.monotonic()
    for src in sources:
        for _ in range(per_source):
            a = http_exchange(src, srv.control_port, req, timeout=5)
            key = str(a.status or a.error)
            counts[key] = counts.get(key, 0) + 1
    took = time.monotonic() - start
    newcomer = http_exchange("127.0.4.1", srv.control_port, req, timeout=5)
    neighbour = http_exchange("127.0.3.200", srv.control_port, req, timeout=5)
    ctx.wait_bystander()
    text = ", ".join(f"{k}: {v}" for k, v in sorted(counts.items()))
    summary = (f"{len(sources)}x{per_source}: {text}; newcomer 127.0.4.1: "
               f"{newcomer.status or newcomer.error} (127.0.3.200, same /24: "
               f"{neighbour.status or neighbour.error})")
    return summary, [f"{len(sources) * per_source} requests in {took:.1f} s",
                     f"same-/24 answer: {neighbour.body.decode('utf-8', 'replace').strip()!r}"]


AMBIGUOUS = [
    ("Host : b", "GET / HTTP/1.1\r\nHost : app.localhost\r\nConnection: close\r\n\r\n"),
    ("obs-fold", "GET / HTTP/1.1\r\nHost: app.localhost\r\nX-Note: a\r\n folded\r\n"
                 "Connection: close\r\n\r\n"),
    ("bare LF", "GET / HTTP/1.1\r\nHost: app.localhost\r\nX-A: 1\nX-B: 2\r\n"
                "Connection: close\r\n\r\n"),
    ("two Host", "GET / HTTP/1.1\r\nHost: app.localhost\r\nHost: other.localhost\r\n"
                 "Connection: close\r\n\r\n"),
]


def attack_ambiguous(ctx):
    srv = ctx.server
    ctx.bystand(count=5, interval=0.3)
    parts, details = [], []
    # On the agents' port /metrics answers 200 to loopback: a head accepted there shows as 200.
    for port_name, port, path in (("visitors", srv.public_port, "/"),
                                  ("agents", srv.control_port, "/metrics")):
        got = []
        for name, text in AMBIGUOUS:
            req = text.replace("GET / ", f"GET {path} ").encode()
            a = http_exchange("127.0.0.8", port, req, timeout=5)
            got.append(f"{name} {a.status or a.error}")
            details.append(f"{port_name}' port, {name}: {a.status or a.error} "
                           f"{a.body.decode('utf-8', 'replace').strip()!r}")
        parts.append(f"{port_name}' port: " + ", ".join(got))
    ctx.wait_bystander()
    return "; ".join(parts), details


def attack_local_down(ctx):
    srv = ctx.server
    down = srv.start_agent("down", local="127.0.0.1:1")
    if down.wait_for(r"Tunnel established", 20) is None:
        return "agent 'down' did not connect", [down.text()[-500:]]
    ctx.bystand(count=5, interval=0.3)
    a = http_exchange("127.0.0.8", srv.public_port, visit_request("down.localhost"), timeout=10)
    ctx.wait_bystander()
    body = a.body.decode("utf-8", "replace")
    one_line = body.endswith("\n") and body.count("\n") == 1
    summary = (f"GET down.localhost: {a.status or a.error}, body {body.strip()!r} "
               f"({'one line' if one_line else 'NOT one line'})")
    return summary, []


# ---------------------------------------------------------------------------------------------

def mib(kib):
    return f"{kib / 1024:.1f}"


def run(name, flags, fn, rows, public="127.0.0.1:0", note=""):
    say(f"== {name}" + (f"  [server flags: {' '.join(flags)}]" if flags else ""))
    server = None
    try:
        server = Server(re.sub(r"[^a-z0-9]+", "-", name.lower())[:40], flags, public=public)
        time.sleep(0.5)
        ctx = Ctx(server)
        before = server.figures()
        sampler = Sampler(server)
        sampler.start()
        ctx.sampler = sampler
        t0 = time.monotonic()
        try:
            summary, details = fn(ctx)
        finally:
            peak = sampler.finish()
            ctx.wait_bystander()
        took = time.monotonic() - t0
        time.sleep(AFTER_SECONDS)
        after = server.figures()
        metrics = server.metrics()
        app_alive = server.app.p.poll() is None
        by = ctx.bystander
        row = {
            "name": name,
            "result": summary + (f" [{note}]" if note else ""),
            "probe": by.summary() if by else "-",
            "agent": by.agent_summary() if by else "-",
            "rss": f"{mib(before['rss'])} / {mib(peak['rss'])} / {mib(after['rss'])}",
            "fds": f"{before['fds']} / {peak['fds']} / {after['fds']}",
            "log": f"{before['log']} / {peak['log']} / {after['log']}",
        }
        rows.append(row)
        say(f"   result: {row['result']}")
        for d in details:
            say(f"   {d}")
        say(f"   bystander {PROBE_ADDR if public.startswith('127.') else V6_OTHER}: {row['probe']}; "
            f"new agent: {row['agent']}; agent 'app' still running: {app_alive}")
        say(f"   server RSS MiB {row['rss']}, fds {row['fds']}, log bytes {row['log']} "
            f"(before / peak / after); attack took {took:.1f} s")
        if metrics:
            say("   metrics: " + ", ".join(f"{k}={v}" for k, v in sorted(metrics.items())))
    except Exception as e:  # one attack failing must not stop the others
        say(f"   FAILED: {type(e).__name__}: {e}")
        rows.append({"name": name, "result": f"FAILED: {e}", "probe": "-", "agent": "-",
                     "rss": "-", "fds": "-", "log": "-"})
    finally:
        if server is not None:
            server.close()


def print_table(rows):
    say()
    say("| Attack | Result | Bystander: ok, median | New agent | Server RSS MiB before / peak / after "
        "| Descriptors before / peak / after | Log bytes before / peak / after |")
    say("|---|---|---|---|---|---|---|")
    for r in rows:
        cells = [r["name"], r["result"], r["probe"], r["agent"], r["rss"], r["fds"], r["log"]]
        say("| " + " | ".join(c.replace("|", "\\|") for c in cells) + " |")


def main():
    global QUICK, BUILD, WORK, TOKEN, TOKENS_FILE, SERVICE_PORT
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("build", help="the release build folder, e.g. build/release")
    ap.add_argument("--quick", action="store_true", help="a tenth of the counts, short holds")
    args = ap.parse_args()
    QUICK = args.quick
    BUILD = os.path.abspath(args.build)
    for prog in ("cmd/server/tunnel-server", "cmd/agent/tunnel-agent"):
        if not os.access(os.path.join(BUILD, prog), os.X_OK):
            sys.exit(f"{os.path.join(BUILD, prog)} not found: run make build first")

    # Thousands of sockets at once on our side too.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    threading.stack_size(512 * 1024)

    def on_signal(signum, frame):
        raise SystemExit(f"stopped by signal {signum}")
    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGALRM, on_signal)
    signal.alarm(15 * 60)  # whatever happens, the run ends

    WORK = tempfile.mkdtemp(prefix="tunnel-attacks-")
    TOKEN = secrets.token_hex(16)
    TOKENS_FILE = os.path.join(WORK, "tokens")
    with open(TOKENS_FILE, "w") as f:
        f.write(TOKEN + "\n")
    os.chmod(TOKENS_FILE, 0o600)

    service = Service(("127.0.0.1", 0), ServiceHandler)
    SERVICE_PORT = service.server_address[1]
    threading.Thread(target=service.serve_forever, kwargs={"poll_interval": 0.2},
                     daemon=True).start()

    say(f"tunnel-server under attack: {BUILD} ({'quick' if QUICK else 'full'} run), "
        f"open-files limit {hard}, {os.cpu_count()} CPUs")
    rows = []
    started = time.monotonic()
    try:
        run("1. X-Forwarded-For, two lines through a trusted proxy", ["-trusted-proxy", "127.0.0.50"],
            attack_forwarded_for, rows)
        run("2a. 1,000 visitors that never read /big (send time-out 60 s)", [],
            lambda c: attack_slow_readers(c, hold=t_(30), count=n_(1000)), rows)
        send_timeout = "10s" if not QUICK else "3s"
        run(f"2b. the same, -send-timeout {send_timeout}", ["-send-timeout", send_timeout],
            lambda c: attack_slow_readers(c, hold=t_(20) if not QUICK else 6, count=n_(1000)), rows)
        # Each visitor that never reads pins a full socket send buffer in the kernel besides its
        # stream window: a few hundred are enough to see it without pushing the machine's TCP
        # memory into pressure.
        run("2c. 256 visitors that never read /big, from 4 addresses", [],
            lambda c: attack_slow_readers(c, hold=t_(20), count=n_(256),
                                          sources=[f"127.0.5.{i}" for i in range(1, 5)]), rows,
            note="4 x 64, each address at its share of the agent")
        run("3. 1,024 keep-alive visitors from one address", [],
            lambda c: attack_keepalive(c, count=n_(1024)), rows)
        run("4. 17 addresses x 64 unfinished request heads", ["-max-heads", str(n_(1024))],
            lambda c: attack_slow_heads(c, per_source=n_(64), rounds=3,
                                        round_seconds=10 if not QUICK else 3), rows,
            note=f"-max-heads {n_(1024)}: the automatic value here is a quarter of the "
                 f"open-files limit")
        if v6_setup(17):
            try:
                run("5. IPv6: 17 addresses of one /64 x 64 unfinished heads", [],
                    lambda c: attack_v6_heads(c, per_source=n_(64), hold=t_(10)), rows,
                    public="[::1]:0")
            finally:
                v6_teardown()
        else:
            v6_teardown()
            rows.append({"name": "5. IPv6 /64", "result": "skipped: needs IPv6 addresses",
                         "probe": "-", "agent": "-", "rss": "-", "fds": "-", "log": "-"})
            say("== 5. IPv6 /64: skipped: needs IPv6 addresses")
        run("6. 70 addresses x 32 junk requests on the agents' port", [],
            lambda c: attack_control_flood(c, [f"127.0.2.{i}" for i in range(1, 71)],
                                           per_source=n_(32), every=5, duration=t_(30)), rows)
        run("7. log flooding: wrong token + 60,000-byte subdomain, 60,000-byte Host", [],
            lambda c: attack_log_flood(c, count=n_(1000)), rows)
        run("8. pairing: 105 addresses x 10 inits", [],
            lambda c: attack_pairing(c, [f"127.0.3.{i}" for i in range(1, 106)],
                                     per_source=n_(10)), rows)
        run("9. ambiguous request heads", [], attack_ambiguous, rows)
        run("local service down", [], attack_local_down, rows)
    finally:
        v6_teardown()
        for p in list(PROCS):
            p.stop()
        service.shutdown()
        service.server_close()
        signal.alarm(0)
    print_table(rows)
    say()
    say(f"Total {time.monotonic() - started:.0f} s. Logs of this run: {WORK}")


if __name__ == "__main__":
    main()
