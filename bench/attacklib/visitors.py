"""Attacks through the visitors' port that look like visitors: ones that never read what they
asked for, keep-alive connections by the thousand, and a visit to an agent whose local service
is down."""

import os
import time

from .common import PROBE_ADDR
from .net import (Answer, close_all, http_exchange, open_from, peek_state, read_answer,
                  visit_request)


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
