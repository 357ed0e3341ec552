"""The processes of an attack: the tunnel server with the agent "app" in front of the local
service, more agents, and the server's figures (memory, descriptors, log) as they go."""

import os
import re
import signal
import subprocess
import threading
import time

from . import common
from .net import http_exchange


class Proc:
    def __init__(self, args, log_path):
        self.args = args
        self.log_path = log_path
        self._log = open(log_path, "wb")
        self.p = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=self._log,
                                  stderr=subprocess.STDOUT, start_new_session=True)
        common.PROCS.append(self)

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
        if self in common.PROCS:
            common.PROCS.remove(self)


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
        args = [os.path.join(common.BUILD, "cmd/server/tunnel-server"), "-listen", "127.0.0.1:0",
                "-public", public, "-tokens-file", common.TOKENS_FILE, *flags]
        self.flags = list(flags)
        self.proc = Proc(args, os.path.join(common.WORK, f"server-{name}.log"))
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
        args = [os.path.join(common.BUILD, "cmd/agent/tunnel-agent"), "-server",
                f"http://127.0.0.1:{self.control_port}",
                "-local", local or f"127.0.0.1:{common.SERVICE_PORT}",
                "-subdomain", subdomain, "-token", common.TOKEN]
        p = Proc(args, os.path.join(common.WORK, f"agent-{self.name}-{subdomain}.log"))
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
