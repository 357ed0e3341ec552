"""Attacks with unfinished request heads, from many IPv4 addresses, and from many IPv6 addresses
of one /64 (added to the loopback interface for the run and removed afterwards)."""

import shutil
import subprocess
import time

from .net import close_all, open_from, peek_state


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
V6_ADDED = []     # IPv6 addresses added to lo, removed in the end whatever happens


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
