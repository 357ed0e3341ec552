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

The attacks, and what they share, are the modules of bench/attacklib.
"""

import argparse
import os
import re
import resource
import secrets
import signal
import sys
import tempfile
import threading
import time

from attacklib import common
from attacklib.bystander import Ctx
from attacklib.common import AFTER_SECONDS, PROBE_ADDR, n_, say, t_
from attacklib.control import attack_control_flood, attack_pairing
from attacklib.headers import attack_ambiguous, attack_forwarded_for, attack_log_flood
from attacklib.heads import V6_OTHER, attack_slow_heads, attack_v6_heads, v6_setup, v6_teardown
from attacklib.procs import Sampler, Server
from attacklib.service import Service, ServiceHandler
from attacklib.visitors import attack_keepalive, attack_local_down, attack_slow_readers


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
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("build", help="the release build folder, e.g. build/release")
    ap.add_argument("--quick", action="store_true", help="a tenth of the counts, short holds")
    args = ap.parse_args()
    common.QUICK = args.quick
    common.BUILD = os.path.abspath(args.build)
    for prog in ("cmd/server/tunnel-server", "cmd/agent/tunnel-agent"):
        if not os.access(os.path.join(common.BUILD, prog), os.X_OK):
            sys.exit(f"{os.path.join(common.BUILD, prog)} not found: run make build first")

    # Thousands of sockets at once on our side too.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    threading.stack_size(512 * 1024)

    def on_signal(signum, frame):
        raise SystemExit(f"stopped by signal {signum}")
    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGALRM, on_signal)
    signal.alarm(15 * 60)  # whatever happens, the run ends

    common.WORK = tempfile.mkdtemp(prefix="tunnel-attacks-")
    common.TOKEN = secrets.token_hex(16)
    common.TOKENS_FILE = os.path.join(common.WORK, "tokens")
    with open(common.TOKENS_FILE, "w") as f:
        f.write(common.TOKEN + "\n")
    os.chmod(common.TOKENS_FILE, 0o600)

    service = Service(("127.0.0.1", 0), ServiceHandler)
    common.SERVICE_PORT = service.server_address[1]
    threading.Thread(target=service.serve_forever, kwargs={"poll_interval": 0.2},
                     daemon=True).start()

    say(f"tunnel-server under attack: {common.BUILD} ({'quick' if common.QUICK else 'full'} run), "
        f"open-files limit {hard}, {os.cpu_count()} CPUs")
    rows = []
    started = time.monotonic()
    try:
        run("1. X-Forwarded-For, two lines through a trusted proxy", ["-trusted-proxy", "127.0.0.50"],
            attack_forwarded_for, rows)
        run("2a. 1,000 visitors that never read /big (send time-out 60 s)", [],
            lambda c: attack_slow_readers(c, hold=t_(30), count=n_(1000)), rows)
        send_timeout = "10s" if not common.QUICK else "3s"
        run(f"2b. the same, -send-timeout {send_timeout}", ["-send-timeout", send_timeout],
            lambda c: attack_slow_readers(c, hold=t_(20) if not common.QUICK else 6,
                                          count=n_(1000)), rows)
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
                                        round_seconds=10 if not common.QUICK else 3), rows,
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
        for p in list(common.PROCS):
            p.stop()
        service.shutdown()
        service.server_close()
        signal.alarm(0)
    print_table(rows)
    say()
    say(f"Total {time.monotonic() - started:.0f} s. Logs of this run: {common.WORK}")


if __name__ == "__main__":
    main()
