"""Attacks on the agents' port: connections that send junk and come back whenever they are
closed, and pairing requests from many addresses."""

import re
import select
import socket
import time

from .net import http_exchange, open_from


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
