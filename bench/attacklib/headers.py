"""Attacks with request heads the server must read right: X-Forwarded-For through a trusted
proxy, heads made to flood the log, and heads that parsers read differently."""

import re
import time

from .common import PROBE_ADDR
from .net import http_exchange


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
