#!/usr/bin/env bash
# What one connection costs tunnel-server: memory per idle agent, handshakes per second, CPU per
# keepalive round trip, memory per idle visitor and what stays resident once the visitors left.
#
#   1. bench/tools/swarm opens LIGHT_AGENTS idle agents (one process, plain sockets) and answers
#      the server's keepalive pings; the server's RSS before and after, divided by the agents,
#      is the memory per idle agent, and the swarm's connect time gives handshakes per second.
#   2. The server's CPU time over LIGHT_IDLE_SECONDS with those agents idle, divided by the
#      keepalive round trips the swarm answered in that time, is the CPU per round trip.
#   3. The swarm leaves and the server's RSS is read again. Then on a fresh server (memory the
#      agents left would hide the visitors' cost), LIGHT_VISITOR_AGENTS real agents
#      (tunnel-agent) serve loadgen's service and loadgen holds LIGHT_VISITORS idle visitor
#      connections spread over them (one request each); the RSS growth divided by the
#      visitors is the memory per idle visitor. Then the visitors leave and, after
#      LIGHT_SETTLE_SECONDS, the RSS is read again.
#
# Usage: bench/light.sh [BUILD_DIR]      (default build/release, as bench/run.sh)
# Prints one "figure<TAB>value" line per figure. Every step is bounded by a timeout.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-$ROOT/build/release}
AGENTS=${LIGHT_AGENTS:-10000}
IDLE=${LIGHT_IDLE_SECONDS:-60}
VISITORS=${LIGHT_VISITORS:-10000}
VAGENTS=${LIGHT_VISITOR_AGENTS:-4}
THREADS=${LIGHT_THREADS:-0}
SETTLE=${LIGHT_SETTLE_SECONDS:-35}
SERVER=$BUILD/cmd/server/tunnel-server
AGENT=$BUILD/cmd/agent/tunnel-agent
LOADGEN=$BUILD/bench/loadgen
SWARM=$BUILD/bench/swarm
for f in "$SERVER" "$AGENT" "$LOADGEN" "$SWARM"; do
  [[ -e $f ]] || { echo "light: missing $f (build the release tree with TUNNEL_BENCH=ON)" >&2; exit 1; }
done
ulimit -n "$(ulimit -Hn)"

TMP=$(mktemp -d)
PIDS=()
cleanup() {
  exec 9>&- 2>/dev/null || true
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${PIDS[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$TMP"
}
trap cleanup EXIT

wait_for() { # wait_for FILE PATTERN SECONDS
  local i
  for ((i = 0; i < $3 * 10; i++)); do
    grep -q "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "light: timed out waiting for '$2' in $1" >&2
  cat "$1" >&2 || true
  exit 1
}
rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }
cpu_ticks() { sed -E 's/^.*\) //' "/proc/$1/stat" | awk '{print $12 + $13}'; }
figure() { printf '%s\t%s\n' "$1" "$2"; }

TOKEN=$(openssl rand -hex 24)
echo "$TOKEN" >"$TMP/tokens"
chmod 600 "$TMP/tokens"
# start_server: a server without the limits on anonymous peers (every client here is one
# address); sets SRV, CPORT and PPORT.
start_server() {
  rm -f "$TMP/server.log"
  "$SERVER" -listen 127.0.0.1:0 -public 127.0.0.1:0 -domain localhost -tokens-file "$TMP/tokens" \
    -threads "$THREADS" -access-log false -max-control-per-address 0 -max-control-pending 0 \
    -max-heads-per-address 0 -max-visitors 0 -max-visitors-per-agent 0 \
    -max-visitors-per-address-per-agent 0 >"$TMP/server.log" 2>&1 &
  SRV=$!
  PIDS+=("$SRV")
  wait_for "$TMP/server.log" 'Visitors: listening on' 10
  CPORT=$(sed -nE 's/.*Agents: listening on [0-9.]+:([0-9]+).*/\1/p' "$TMP/server.log")
  PPORT=$(sed -nE 's/.*Visitors: listening on [0-9.]+:([0-9]+).*/\1/p' "$TMP/server.log")
  sleep 1
}
start_server
rss0=$(rss_kib "$SRV")
figure "server RSS at start (KiB)" "$rss0"

# 1. Idle agents.
timeout $((IDLE + 300)) "$SWARM" "$CPORT" "$TOKEN" "$AGENTS" $((IDLE + 200)) >"$TMP/swarm.out" 2>&1 &
SW=$!
PIDS+=("$SW")
wait_for "$TMP/swarm.out" '^connected' 120
read -r _ connected _ secs _ <"$TMP/swarm.out"
figure "agents connected" "$connected"
figure "handshakes per second" "$(awk -v n="$connected" -v s="$secs" 'BEGIN {printf "%.0f", n / s}')"
sleep 3
rss1=$(rss_kib "$SRV")
figure "server RSS with the agents (KiB)" "$rss1"
figure "memory per idle agent (KiB)" \
  "$(awk -v a="$rss0" -v b="$rss1" -v n="$connected" 'BEGIN {printf "%.1f", (b - a) / n}')"

# 2. Keepalive: the server pings every agent every 30 s; the swarm answers.
hz=$(getconf CLK_TCK)
t0=$(cpu_ticks "$SRV")
sleep "$IDLE"
t1=$(cpu_ticks "$SRV")
rtts=$(awk -v n="$connected" -v s="$IDLE" 'BEGIN {printf "%d", n * s / 30}')
figure "server CPU over ${IDLE} s idle (s)" "$(awk -v a="$t0" -v b="$t1" -v hz="$hz" 'BEGIN {printf "%.2f", (b - a) / hz}')"
figure "CPU per keepalive round trip (us)" \
  "$(awk -v a="$t0" -v b="$t1" -v hz="$hz" -v r="$rtts" 'BEGIN {printf "%.1f", (b - a) / hz / r * 1e6}')"
kill "$SW" 2>/dev/null || true
wait "$SW" 2>/dev/null || true
sleep "$SETTLE"
figure "server RSS after the agents left (KiB)" "$(rss_kib "$SRV")"
kill "$SRV"
wait "$SRV" 2>/dev/null || true

start_server

# 3. Idle visitors through real agents.
"$LOADGEN" serve >"$TMP/service.out" 2>&1 &
PIDS+=($!)
wait_for "$TMP/service.out" '^PORT ' 10
SVC=$(awk '/^PORT/ {print $2}' "$TMP/service.out")
for ((a = 0; a < VAGENTS; a++)); do
  "$AGENT" -server "ws://127.0.0.1:$CPORT" -local "127.0.0.1:$SVC" -subdomain "v$a" \
    -token "$TOKEN" >"$TMP/agent$a.log" 2>&1 &
  PIDS+=($!)
done
for ((a = 0; a < VAGENTS; a++)); do wait_for "$TMP/agent$a.log" 'Tunnel established!' 20; done
sleep 2
rss2=$(rss_kib "$SRV")
mkfifo "$TMP/hold"
exec 9<>"$TMP/hold"
per=$((VISITORS / VAGENTS))
for ((a = 0; a < VAGENTS; a++)); do
  timeout 300 "$LOADGEN" idle "$PPORT" "v$a.localhost" "$per" <"$TMP/hold" 9>&- >"$TMP/idle$a.out" 2>&1 &
  PIDS+=($!)
done
for ((a = 0; a < VAGENTS; a++)); do wait_for "$TMP/idle$a.out" '^ready' 200; done
sleep 2
rss3=$(rss_kib "$SRV")
figure "idle visitors" "$((per * VAGENTS))"
figure "server RSS with the visitors (KiB)" "$rss3"
figure "memory per idle visitor (KiB)" \
  "$(awk -v a="$rss2" -v b="$rss3" -v n="$((per * VAGENTS))" 'BEGIN {printf "%.1f", (b - a) / n}')"
exec 9>&-
sleep "$SETTLE"
rss4=$(rss_kib "$SRV")
figure "server RSS before the visitors (KiB)" "$rss2"
figure "server RSS after the visitors left (KiB)" "$rss4"
figure "RSS kept after the visitors left (KiB)" "$((rss4 - rss2))"

# 4. More visitors on one agent than the streams it takes (4096): each visitor sends one
#    request and keeps its connection; the answers are tallied by status (reset: the
#    connection was cut without one). The others' loadgen visitors are gone by now.
OVER=${LIGHT_OVERLOAD:-5000}
timeout 300 python3 - "$PPORT" "$OVER" >"$TMP/over.out" <<'PY'
import selectors, socket, sys, time
port, n = int(sys.argv[1]), int(sys.argv[2])
sel = selectors.DefaultSelector()
req = b"GET /bytes/16 HTTP/1.1\r\nHost: v0.localhost\r\n\r\n"
socks = []
for i in range(n):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(req)
    s.setblocking(False)
    sel.register(s, selectors.EVENT_READ, i)
    socks.append(s)
got, tally, deadline = {}, {}, time.time() + 120
while len(got) < n and time.time() < deadline:
    for key, _ in sel.select(timeout=1):
        s = key.fileobj
        try:
            data = s.recv(4096)
        except ConnectionResetError:
            data = None
        parts = (data or b"").split(b" ", 2)
        status = "reset" if data is None else (parts[1].decode() if len(parts) > 1 else "eof")
        got[key.data] = status
        tally[status] = tally.get(status, 0) + 1
        sel.unregister(s)
tally["no answer"] = n - len(got)
print(" ".join(f"{k}={v}" for k, v in sorted(tally.items()) if v))
PY
figure "visitors on one agent" "$OVER"
figure "their answers" "$(cat "$TMP/over.out")"
curl -s "http://127.0.0.1:$CPORT/metrics" |
  grep -E '^tunnel_refusals_total\{reason="streams_per_agent"\}|outcome="reset_by_agent"' |
  sed 's/^/metrics\t/' || true
