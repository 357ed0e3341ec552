#!/usr/bin/env python3
"""Markdown tables of the end-to-end benchmark (bench/run.sh) from its figures.

    table.py RESULTS_TSV "ACTIVE CASES" "WAN LINKS"

RESULTS_TSV holds one figure a line, "case<TAB>figure<TAB>value", once per round; every cell is
the median over the rounds. Four tables: the figures per case, the agent's ratios against the
other ways of reaching the service, the few rows measured again through a server with its
inspector on (case "ws-inspect", next to "ws"), and bulk transfer over slow links (cases named
"ws@LINK" and "ssh@LINK", a link being RTT_MS[:RATE_BYTES_PER_S]).
"""
import statistics
import sys
from collections import defaultdict

LABELS = {
    "ws": "agent ws://",
    "wss": "agent wss://",
    "wss-https": "agent wss://, HTTPS visitors",
    "ssh": "ssh -R",
    "ssh-nd": "ssh -R nodelay",
    "relay": "relay chain",
    "direct": "direct",
}
AGENTS = ("ws", "wss")
OTHERS = ("ssh", "ssh-nd", "relay", "direct")


def rows():
    out = [("bulk_down_MBps", "bulk download, 1 connection (MB/s)"),
           ("bulk_up_MBps", "bulk upload, 1 connection (MB/s)")]
    for size, sname in (("1024", "1 KiB"), ("65536", "64 KiB")):
        for mode, mname in (("ka", "keep-alive"), ("close", "new conn/req")):
            for c in ("1", "16", "128"):
                k = f"http_{size}_{mode}_c{c}"
                out.append((k + "_rps", f"HTTP {sname} {mname} c{c} (req/s)"))
                out.append((k + "_p50_ms", f"HTTP {sname} {mname} c{c} p50 (ms)"))
                out.append((k + "_p99_ms", f"HTTP {sname} {mname} c{c} p99 (ms)"))
    out += [("firstbyte_us", "first byte of a fresh request, median (µs)"),
            ("firstbyte_p99_us", "first byte of a fresh request, p99 (µs)"),
            ("rss_idle_MiB", "RSS idle (MiB)"),
            ("rss_anon_idle_MiB", "RssAnon idle (MiB)"),
            ("rss_file_idle_MiB", "RssFile idle (MiB)"),
            ("rss_busy128_MiB", "RSS peak with 128 busy connections (MiB)"),
            ("rss_idle_conns_MiB", "RSS with the idle open connections (MiB)"),
            ("rss_after_MiB", "RSS idle again after the loads (MiB)"),
            ("rss_anon_after_MiB", "RssAnon after the loads (MiB)"),
            ("rss_file_after_MiB", "RssFile after the loads (MiB)"),
            ("rss_peak_MiB", "peak RSS over the run, VmHWM (MiB)"),
            ("cpu_down_s_per_GiB", "CPU s per GiB, download (agent / ssh client)"),
            ("cpu_up_s_per_GiB", "CPU s per GiB, upload (agent / ssh client)"),
            ("server_cpu_down_s_per_GiB", "server CPU s per GiB, download (tunnel-server / sshd)"),
            ("server_cpu_up_s_per_GiB", "server CPU s per GiB, upload (tunnel-server / sshd)")]
    return out


def fmt(v):
    if v is None:
        return "–"
    if v >= 100:
        return f"{v:,.0f}"
    if v >= 10:
        return f"{v:.1f}"
    return f"{v:.2f}"


def rfmt(a, b):
    if a is None or b is None or b == 0:
        return "–"
    return f"{a / b:.2f}"


def table(head, body):
    print("| " + " | ".join(head) + " |")
    print("|" + "|".join(["---"] + ["---:"] * (len(head) - 1)) + "|")
    for cells in body:
        print("| " + " | ".join(cells) + " |")
    print()


def link_label(link):
    rtt, _, rate = link.partition(":")
    label = f"{rtt} ms RTT"
    if rate and int(rate) > 0:
        label += f", {int(rate) * 8 / 1e6:g} Mbit/s"
    return label


def main():
    path, active, wan = sys.argv[1], sys.argv[2].split(), sys.argv[3].split()
    vals = defaultdict(list)
    for line in open(path):
        case, fig, v = line.rstrip("\n").split("\t")
        vals[(case, fig)].append(float(v))

    def med(case, fig):
        v = vals.get((case, fig))
        return statistics.median(v) if v else None

    # The figures.
    body = []
    for key, name in rows():
        meds = [med(c, key) for c in active]
        if any(v is not None for v in meds):
            body.append([name] + [fmt(v) for v in meds])
    if active:
        table(["figure"] + [LABELS[c] for c in active], body)

    # The agent's ratios, in a table of their own so that neither gets too wide to read.
    ratios = [(a, b) for a in AGENTS for b in OTHERS if a in active and b in active]
    body = []
    for key, name in rows():
        cells = [rfmt(med(a, key), med(b, key)) for a, b in ratios]
        if any(c != "–" for c in cells):
            body.append([name] + cells)
    if body:
        table(["ratio"] + [f"{a}÷{b}" for a, b in ratios], body)

    # The inspector's cost, on the rows measured with it.
    inspect_rows = [("bulk_down_MBps", "bulk download, 1 connection (MB/s)"),
                    ("server_cpu_down_s_per_GiB", "server CPU s per GiB, download"),
                    ("http_1024_ka_c16_rps", "HTTP 1 KiB keep-alive c16 (req/s)"),
                    ("http_1024_ka_c16_p50_ms", "HTTP 1 KiB keep-alive c16 p50 (ms)"),
                    ("http_1024_ka_c16_p99_ms", "HTTP 1 KiB keep-alive c16 p99 (ms)")]
    body = []
    for key, name in inspect_rows:
        off, on = med("ws", key), med("ws-inspect", key)
        if on is not None:
            body.append([name, fmt(off), fmt(on), rfmt(on, off)])
    if body:
        table(["server -inspect", "agent ws://", "agent ws://, server -inspect", "on÷off"], body)

    # The slow links.
    body = []
    for link in wan:
        for d, dname in (("down", "download"), ("up", "upload")):
            t, s = med(f"ws@{link}", f"bulk_{d}_MBps"), med(f"ssh@{link}", f"bulk_{d}_MBps")
            body.append([f"{link_label(link)}, {dname} (MB/s)", fmt(t), fmt(s), rfmt(t, s)])
    if body:
        table(["slow link on the agent's hop", "agent ws://", "ssh -R", "ws÷ssh"], body)

    print("Medians over the rounds. Ratios are agent ÷ other: above 1 is better for throughput and "
          "requests/s, below 1 is better for latency, memory and CPU. wss: only the agent's hop is "
          "encrypted, visitors speak plain HTTP (as with ssh -R); wss-https: visitors over HTTPS "
          "too. ssh-nd is ssh -R with TCP_NODELAY forced on ssh's and sshd's sockets. The relay "
          "chain is two `socat -b 65536` in series. RSS and the first CPU rows are the agent's "
          "process (for ssh, the ssh client's); the server CPU rows are the tunnel-server process "
          "and, for ssh, the sshd processes serving the connection. Slow links: a user-space proxy "
          "on the agent-to-server hop (ssh-to-sshd for ssh) holding each byte half the RTT in "
          "each direction, paced to the rate where one is given. server -inspect: the same ws:// "
          "path through a second server that keeps every request for its inspector, measured "
          "beside ws:// in every round (before it in even rounds, after it in odd ones); "
          "on÷off above 1 is better for requests/s and throughput, below 1 for latency and CPU.")


if __name__ == "__main__":
    main()
