#!/usr/bin/env bash
# A visitor passed on by a node that does not serve its subdomain, against one that reaches the
# node that does: two tunnel-server nodes on a real etcd (loopback), one agent on the first node,
# loadgen's service behind it. Bulk download and time to first byte through each node, the cases
# alternating within every round, medians over the rounds.
#
# Usage: bench/cluster.sh [BUILD_DIR]     (default build/release)
# Knobs: BENCH_ROUNDS (3), BENCH_BULK_SECONDS (3), BENCH_FIRSTBYTE_COUNT (200).
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$(cd "${1:-$ROOT/build/release}" && pwd)
ROUNDS=${BENCH_ROUNDS:-3}
BULK_SECS=${BENCH_BULK_SECONDS:-3}
FB_COUNT=${BENCH_FIRSTBYTE_COUNT:-200}
AGENT=$BUILD/cmd/agent/tunnel-agent
SERVER=$BUILD/cmd/server/tunnel-server
LOADGEN=$BUILD/bench/loadgen
ETCD=/usr/bin/etcd
for f in "$AGENT" "$SERVER" "$LOADGEN" "$ETCD"; do
  [[ -x $f ]] || { echo "bench: missing $f" >&2; exit 1; }
done

TMP=$(mktemp -d)
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill -9 "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$TMP"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
wait_for() { # wait_for FILE REGEX SECONDS
  local end=$((SECONDS + $3))
  until grep -qE "$2" "$1" 2>/dev/null; do
    ((SECONDS < end)) || { echo "bench: no /$2/ in $1:" >&2; cat "$1" >&2; exit 1; }
    sleep 0.1
  done
}
port_of() { grep -oE "$2: listening on [0-9.]+:[0-9]+" "$1" | head -1 | grep -oE '[0-9]+$'; }

client_port=$(free_port)
peer_port=$(free_port)
etcd_url=http://127.0.0.1:$client_port
"$ETCD" --name bench --data-dir "$TMP/etcd" --listen-client-urls "$etcd_url" \
  --advertise-client-urls "$etcd_url" --listen-peer-urls "http://127.0.0.1:$peer_port" \
  --initial-advertise-peer-urls "http://127.0.0.1:$peer_port" \
  --initial-cluster "bench=http://127.0.0.1:$peer_port" >"$TMP/etcd.log" 2>&1 &
PIDS+=($!)
until curl -sf "$etcd_url/health" >/dev/null; do sleep 0.1; done

echo bench-token >"$TMP/tokens"
for n in owner entry; do
  "$SERVER" -listen 127.0.0.1:0 -public 127.0.0.1:0 -tokens-file "$TMP/tokens" -access-log=false \
    -cluster "etcd=$etcd_url" -node "$n" -peer-listen 127.0.0.1:0 >"$TMP/$n.log" 2>&1 &
  PIDS+=($!)
  wait_for "$TMP/$n.log" 'joined' 30
done
"$LOADGEN" serve >"$TMP/service.log" 2>&1 &
PIDS+=($!)
wait_for "$TMP/service.log" '^PORT ' 10
service=$(awk '/^PORT /{print $2}' "$TMP/service.log")
"$AGENT" -server "127.0.0.1:$(port_of "$TMP/owner.log" Agents)" -local "127.0.0.1:$service" \
  -subdomain bench -token bench-token >"$TMP/agent.log" 2>&1 &
PIDS+=($!)
wait_for "$TMP/agent.log" 'Tunnel established' 30
declare -A PORT=([owner]=$(port_of "$TMP/owner.log" Visitors) [relayed]=$(port_of "$TMP/entry.log" Visitors))

median() { sort -n | awk '{v[NR]=$1} END {print (NR % 2) ? v[(NR+1)/2] : (v[NR/2] + v[NR/2+1]) / 2}'; }
declare -A BULK FB FB99
for ((r = 1; r <= ROUNDS; r++)); do
  for c in owner relayed; do
    read -r bytes secs < <("$LOADGEN" down "${PORT[$c]}" bench.localhost "$BULK_SECS")
    BULK[$c]+="$(awk -v b="$bytes" -v s="$secs" 'BEGIN {printf "%.1f", b / s / 1e6}') "
    read -r med p99 < <("$LOADGEN" firstbyte "${PORT[$c]}" bench.localhost "$FB_COUNT")
    FB[$c]+="$med "
    FB99[$c]+="$p99 "
  done
done
printf '| %-30s | %12s | %12s |\n' "visitor arrives at" "bulk MB/s" "first byte µs (median / p99)"
printf '|%s|%s|%s|\n' "--------------------------------" "--------------" "--------------"
for c in owner relayed; do
  name=$([[ $c == owner ]] && echo "the owner node" || echo "another node (passed on)")
  printf '| %-30s | %12s | %s / %s |\n' "$name" \
    "$(tr ' ' '\n' <<<"${BULK[$c]}" | grep . | median)" \
    "$(tr ' ' '\n' <<<"${FB[$c]}" | grep . | median)" \
    "$(tr ' ' '\n' <<<"${FB99[$c]}" | grep . | median)"
done
