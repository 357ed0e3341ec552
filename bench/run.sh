#!/usr/bin/env bash
# End-to-end benchmark, on loopback only: the same load through
#   ws         the agent over ws://  (development server -> agent -> local service)
#   wss        the agent over wss://, visitors on plain HTTP: only the agent's hop is encrypted, as
#              with ssh -R (skipped when the server cannot keep its visitor port plain)
#   wss-https  the agent over wss:// with visitors over HTTPS too (the server encrypts twice)
#   ssh        OpenSSH remote forwarding (ssh -R) through an sshd of our own
#   ssh-nd     the same with TCP_NODELAY forced on ssh's and sshd's sockets (LD_PRELOAD shim)
#   relay      two socat relays in series in front of the local service: what any two user-space
#              hops cost on this machine, the limit for a tunnel's two programs
#   direct     straight to the local service
# with, next to ws:// on a bulk download and 1 KiB keep-alive at c16, the same through a server
# that keeps every request for its inspector (-inspect), and, with a slow link
# (bench/tools/linkproxy) on the agent-to-server hop (for ssh, the ssh-to-sshd hop), bulk transfer
# through the agent over ws:// and through ssh -R: the WAN cases.
# The cases alternate within every round and every figure is the median over the rounds, so that
# ratios hold on a machine that others load at the same time.
#
# Usage: bench/run.sh [BUILD_DIR]      (default build/release; `make bench` builds it first)
# Knobs: BENCH_ROUNDS (3), BENCH_WRK_SECONDS (2), BENCH_BULK_SECONDS (3), BENCH_FIRSTBYTE_COUNT (200),
#        BENCH_IDLE_CONNS (1000), BENCH_CASES ("ws wss wss-https ssh ssh-nd relay direct"),
#        BENCH_WAN (links as RTT_MS[:RATE_BYTES_PER_S], "20 100 50:12500000"; "" for none),
#        BENCH_WAN_SECONDS (4; twice that from 100 ms RTT on), BENCH_WAN_ROUNDS (2),
#        BENCH_SERVER_ARGS (extra tunnel-server flags, e.g. "-threads 1"),
#        BENCH_INSPECT (1: also a ws:// agent behind a server with -inspect, on two rows; 0: not),
#        BENCH_RESULTS (bench/RESULTS.md: the generated part between its markers is replaced;
#        "-" prints only).
# shellcheck source-path=SCRIPTDIR
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$(cd "${1:-$ROOT/build/release}" && pwd)
ROUNDS=${BENCH_ROUNDS:-3}
WRK_SECS=${BENCH_WRK_SECONDS:-2}
BULK_SECS=${BENCH_BULK_SECONDS:-3}
FB_COUNT=${BENCH_FIRSTBYTE_COUNT:-200}
IDLE_CONNS=${BENCH_IDLE_CONNS:-1000}
CASES=${BENCH_CASES-ws wss wss-https ssh ssh-nd relay direct}
WAN=${BENCH_WAN-20 100 50:12500000}
WAN_SECS=${BENCH_WAN_SECONDS:-4}
WAN_ROUNDS=${BENCH_WAN_ROUNDS:-2}
RESULTS_FILE=${BENCH_RESULTS:-$ROOT/bench/RESULTS.md}
read -r -a SERVER_ARGS <<<"${BENCH_SERVER_ARGS:-}"
HOST_HEADER=bench.localhost

AGENT=$BUILD/cmd/agent/tunnel-agent
SERVER=$BUILD/cmd/server/tunnel-server
LOADGEN=$BUILD/bench/loadgen
SHIM=$BUILD/bench/nodelay_shim.so
LINKPROXY=$BUILD/bench/linkproxy
SSHD=/usr/sbin/sshd
for f in "$AGENT" "$SERVER" "$LOADGEN" "$SHIM" "$SSHD"; do
  [[ -e $f ]] || { echo "bench: missing $f (run make build)" >&2; exit 1; }
done
if [[ -n $WAN && ! -e $LINKPROXY ]]; then echo "bench: missing $LINKPROXY (run make build)" >&2; exit 1; fi
for link in $WAN; do
  [[ $link =~ ^[0-9]+(:[0-9]+)?$ ]] || { echo "bench: bad WAN link $link (RTT_MS[:RATE_BYTES_PER_S])" >&2; exit 2; }
done
for t in wrk ssh ssh-keygen openssl python3 ps; do
  command -v "$t" >/dev/null || { echo "bench: missing $t (run make deps)" >&2; exit 1; }
done
if [[ " $CASES " == *" relay "* ]] && ! command -v socat >/dev/null; then
  echo "bench: missing socat (run make deps)" >&2
  exit 1
fi

TMP=$(mktemp -d /tmp/tunnel-bench.XXXXXX)
PIDS=()
cleanup() {
  set +e
  for ((i = ${#PIDS[@]} - 1; i >= 0; i--)); do kill "${PIDS[i]}" 2>/dev/null; done
  for p in "${PIDS[@]}"; do wait "$p" 2>/dev/null; done
  rm -rf "$TMP"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# 1000 idle connections need about 1000 descriptors in each process on the path.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

# The functions; each file only defines them, what runs is below.
# shellcheck source=runlib/helpers.sh
source "$ROOT/bench/runlib/helpers.sh"
# shellcheck source=runlib/setups.sh
source "$ROOT/bench/runlib/setups.sh"
# shellcheck source=runlib/loads.sh
source "$ROOT/bench/runlib/loads.sh"

: >"$TMP/results.tsv"
: >"$TMP/notes"

# Clock ticks per second, what cpu_ticks counts in.
TCK=$(getconf CLK_TCK)

# ------------------------------------------------------------------------------------------------
# The local service, shared by every case.
"$LOADGEN" serve >"$TMP/service.out" 2>&1 &
PIDS+=($!)
wait_for "$TMP/service.out" '^PORT ' 10
SVC=$(awk '/^PORT/ {print $2}' "$TMP/service.out")
log "local service on 127.0.0.1:$SVC"

# PORT: where the case's visitors connect; PID: the agent (or ssh client); SPID: the server side
# whose CPU is counted (tunnel-server; for ssh, the sshd whose per-connection children serve it);
# TLS: 1 when visitors speak HTTPS.
declare -A PORT PID SPID TLS
PORT[direct]=$SVC

TOKEN=$(openssl rand -hex 24)
echo "$TOKEN" >"$TMP/tokens"
chmod 600 "$TMP/tokens"

# LINK, when set, puts a slow link on the next case's hop (start_link in runlib/setups.sh).
LINK=

SERVER_HELP=$("$SERVER" -h 2>&1 || true)
ACTIVE=()
for c in $CASES; do
  case $c in
    ws) start_agent ws ws ;;
    wss)
      if [[ $SERVER_HELP == *-public-tls* ]]; then
        tls_ready
        # Only the agents' port speaks TLS: visitors stay on plain HTTP, as with ssh -R, where only
        # the ssh connection is encrypted.
        start_agent wss wss -tls-cert "$TMP/server.pem" -tls-key "$TMP/server.key" -public-tls false
      else
        log "wss: the development server cannot keep visitors on plain HTTP; not measured"
        note "wss:// with plain HTTP visitors not measured: this build of the development server has no -public-tls."
        continue
      fi
      ;;
    wss-https)
      if [[ $SERVER_HELP == *-tls-cert* ]]; then
        tls_ready
        start_agent wss-https wss -tls-cert "$TMP/server.pem" -tls-key "$TMP/server.key"
        TLS[wss-https]=1
      else
        log "wss-https: the development server has no TLS options; not measured"
        note "wss:// not measured: this build of the development server has no TLS options."
        continue
      fi
      ;;
    ssh) start_ssh ssh ;;
    ssh-nd) start_ssh ssh-nd LD_PRELOAD="$SHIM" ;;
    relay) start_relay relay ;;
    direct) ;;
    *) echo "bench: unknown case $c" >&2; exit 2 ;;
  esac
  ACTIVE+=("$c")
done

# The inspector's cost: a second agent over ws:// whose server keeps every request (-inspect),
# measured beside ws:// on two rows only, a bulk download and 1 KiB keep-alive at c16, so
# that the table shows the ratio without doubling the run.
INSPECT=
if [[ " ${ACTIVE[*]} " == *" ws "* && $SERVER_HELP == *-inspect* && ${BENCH_INSPECT:-1} == 1 ]]; then
  start_agent ws-inspect ws -inspect
  INSPECT=ws-inspect
fi

sleep 1
LOAD_BEFORE=$(cut -d' ' -f1-3 /proc/loadavg)
for c in "${ACTIVE[@]}"; do
  if [[ -n ${PID[$c]:-} ]]; then
    record "$c" rss_idle_MiB "$(mib "$(rss_kb "${PID[$c]}")")"
    rss_split "$c" idle
  fi
done

# ------------------------------------------------------------------------------------------------
# The loads.


START=$SECONDS
for ((round = 1; round <= ROUNDS; round++)); do
  log "round $round of $ROUNDS ($((SECONDS - START)) s so far)"
  # The inspector's rows go first in even rounds and last in odd ones, so that neither side of the
  # comparison always runs on a machine just warmed (or just tired) by the other.
  inspect_first=$(((round + 1) % 2))
  for dir in down up; do
    if [[ -n $INSPECT && $dir == down && $inspect_first == 1 ]]; then bulk "$INSPECT" down; fi
    for c in "${ACTIVE[@]}"; do bulk "$c" "$dir"; done
    if [[ -n $INSPECT && $dir == down && $inspect_first == 0 ]]; then bulk "$INSPECT" down; fi
  done
  for size in 1024 65536; do
    for mode in ka close; do
      for conns in 1 16 128; do
        inspect_row=0
        [[ -n $INSPECT && $size == 1024 && $mode == ka && $conns == 16 ]] && inspect_row=1
        if [[ $inspect_row == 1 && $inspect_first == 1 ]]; then http "$INSPECT" "$size" "$mode" "$conns"; fi
        for c in "${ACTIVE[@]}"; do http "$c" "$size" "$mode" "$conns"; done
        if [[ $inspect_row == 1 && $inspect_first == 0 ]]; then http "$INSPECT" "$size" "$mode" "$conns"; fi
      done
    done
  done
  for c in "${ACTIVE[@]}"; do firstbyte "$c"; done
done
log "idle connections"
for c in "${ACTIVE[@]}"; do idle_conns "$c"; done
sleep 1
for c in "${ACTIVE[@]}"; do
  if [[ -n ${PID[$c]:-} ]]; then
    record "$c" rss_after_MiB "$(mib "$(rss_kb "${PID[$c]}")")"
    rss_split "$c" after
    record "$c" rss_peak_MiB "$(mib "$(status_kb "${PID[$c]}" VmHWM)")"
  fi
done
# The WAN cases, after the others so that their idle programs (and the slow links' timers) stay out
# of those figures: per link, a tunnel over ws:// and an ssh -R, each with its own slow link.
WAN_ACTIVE=()
for link in $WAN; do
  rtt=${link%%:*}
  rate=0
  [[ $link == *:* ]] && rate=${link#*:}
  LINK="$((rtt / 2)) $rate"
  start_agent "ws@$link" ws
  start_ssh "ssh@$link"
  LINK=
  WAN_ACTIVE+=("ws@$link" "ssh@$link")
done
for ((round = 1; round <= WAN_ROUNDS && ${#WAN_ACTIVE[@]} > 0; round++)); do
  log "slow links, round $round of $WAN_ROUNDS ($((SECONDS - START)) s so far)"
  for dir in down up; do
    for c in "${WAN_ACTIVE[@]}"; do wan_bulk "$c" "$dir"; done
  done
done
LOAD_AFTER=$(cut -d' ' -f1-3 /proc/loadavg)
ELAPSED=$((SECONDS - START))

# ------------------------------------------------------------------------------------------------
# The table.
{
  wan_note=
  [[ -n $WAN ]] && wan_note="; slow-link bulk ${WAN_SECS} s, twice that from 100 ms RTT, in $WAN_ROUNDS rounds"
  echo "Run of $(date -u '+%Y-%m-%d %H:%M UTC'), $ROUNDS rounds (wrk ${WRK_SECS} s, bulk ${BULK_SECS} s, "
  echo "first byte $FB_COUNT requests, $IDLE_CONNS idle connections${wan_note}), ${ELAPSED} s of load."
  echo
  echo "- machine: $(nproc) CPUs, $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1), kernel $(uname -r)"
  echo "- versions: $(g++ --version | head -1), $(ssh -V 2>&1), $(wrk -v 2>&1 | head -1 | cut -d' ' -f1-2)"
  echo "- tunnel-agent built from commit $(git -C "$ROOT" rev-parse --short HEAD 2>/dev/null || echo '?') (plus the working tree's changes at build time)"
  echo "- load average (1/5/15 min) before: $LOAD_BEFORE; after: $LOAD_AFTER; other people's builds and tests share the machine"
  if [[ -s $TMP/notes ]]; then
    echo "- notes:"
    sed 's/^/  - /' "$TMP/notes"
  fi
  echo
  python3 "$ROOT/bench/tools/table.py" "$TMP/results.tsv" "${ACTIVE[*]}" "$WAN"
} >"$TMP/table.md"

cat "$TMP/table.md"
if [[ $RESULTS_FILE != - ]]; then
  python3 - "$RESULTS_FILE" "$TMP/table.md" <<'PY'
import os, sys
path, table = sys.argv[1], open(sys.argv[2]).read()
begin, end = "<!-- generated by bench/run.sh: begin -->", "<!-- generated by bench/run.sh: end -->"
block = f"{begin}\n{table}{end}"
text = open(path).read() if os.path.exists(path) else "# End-to-end benchmark results\n\n" + begin + "\n" + end + "\n"
if begin in text and end in text:
    text = text[:text.index(begin)] + block + text[text.index(end) + len(end):]
else:
    text += "\n" + block + "\n"
open(path, "w").write(text)
PY
  log "table written into $RESULTS_FILE"
fi
log "done in $SECONDS s, setup included"
