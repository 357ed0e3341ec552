#!/usr/bin/env bash
# Several agents at once through one tunnel-server: the server on one thread against one thread
# per core (-threads 1 and -threads 0), with visitors over plain HTTP and over HTTPS. Every agent
# gets its own load at the same time: 1 KiB keep-alive requests (wrk, 64 connections per agent)
# and one bulk download per agent; the figures are sums over the agents, medians over the rounds.
#
# Usage: bench/agents.sh [BUILD_DIR]      (default build/release, as bench/run.sh)
# Knobs: AGENTS_N (2), AGENTS_ROUNDS (3), AGENTS_SECONDS (3), AGENTS_THREADS ("1 0").
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-$ROOT/build/release}
N=${AGENTS_N:-2}
ROUNDS=${AGENTS_ROUNDS:-3}
SECS=${AGENTS_SECONDS:-3}
THREADS=${AGENTS_THREADS:-1 0}
AGENT=$BUILD/cmd/agent/tunnel-agent
SERVER=$BUILD/cmd/server/tunnel-server
LOADGEN=$BUILD/bench/loadgen
for f in "$AGENT" "$SERVER" "$LOADGEN"; do
  [[ -e $f ]] || { echo "agents: missing $f (run make build)" >&2; exit 1; }
done
command -v wrk >/dev/null || { echo "agents: wrk is missing (scripts/install-deps.sh)" >&2; exit 1; }

TMP=$(mktemp -d)
PIDS=()
SERVICE=
stop_all() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${PIDS[@]}"; do wait "$p" 2>/dev/null || true; done
  PIDS=()
}
trap 'stop_all; [[ -n $SERVICE ]] && kill "$SERVICE" 2>/dev/null; rm -rf "$TMP"' EXIT

wait_for() { # wait_for FILE PATTERN SECONDS
  local i
  for ((i = 0; i < $3 * 10; i++)); do
    grep -q "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "agents: timed out waiting for '$2' in $1" >&2
  cat "$1" >&2 || true
  exit 1
}

# A test authority and a P-256 certificate naming every agent's host, as bench/run.sh makes.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=agents-ca \
  -keyout "$TMP/ca.key" -out "$TMP/ca.pem" \
  -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=localhost \
  -keyout "$TMP/key.pem" -out "$TMP/server.csr" 2>/dev/null
names=DNS:localhost,IP:127.0.0.1
for ((a = 0; a < N; a++)); do names+=",DNS:a$a.localhost"; done
printf 'subjectAltName=%s\nextendedKeyUsage=serverAuth\n' "$names" >"$TMP/ext"
openssl x509 -req -in "$TMP/server.csr" -CA "$TMP/ca.pem" -CAkey "$TMP/ca.key" -CAcreateserial \
  -days 2 -extfile "$TMP/ext" -out "$TMP/cert.pem" 2>/dev/null
: >"$TMP/tokens"
chmod 600 "$TMP/tokens"
for ((a = 0; a < N; a++)); do openssl rand -hex 24 >>"$TMP/tokens"; done
mapfile -t TOKENS <"$TMP/tokens"

"$LOADGEN" serve >"$TMP/service.out" 2>&1 &
SERVICE=$!
wait_for "$TMP/service.out" '^PORT ' 10
SVC=$(awk '/^PORT/ {print $2}' "$TMP/service.out")

# run THREADS MODE: one server, N agents, the loads at once; prints "REQS_PER_S MB_PER_S".
run() {
  local threads=$1 mode=$2 tls=() scheme=http ws=ws
  if [[ $mode == https ]]; then
    tls=(-tls-cert "$TMP/cert.pem" -tls-key "$TMP/key.pem")
    scheme=https
    ws=wss
  fi
  # The logs of the run before go first: a fresh one must not be read before the program opens it.
  rm -f "$TMP"/server.log "$TMP"/agent*.log
  "$SERVER" -listen 127.0.0.1:0 -public 127.0.0.1:0 -domain localhost -tokens-file "$TMP/tokens" \
    -max-heads-per-address 0 -max-visitors-per-agent 0 -max-visitors-per-address-per-agent 0 -access-log false -threads "$threads" \
    "${tls[@]}" >"$TMP/server.log" 2>&1 &
  PIDS+=($!)
  wait_for "$TMP/server.log" 'Visitors: listening on' 10
  local cport pport a
  cport=$(sed -nE 's/.*Agents: listening on [0-9.]+:([0-9]+).*/\1/p' "$TMP/server.log")
  pport=$(sed -nE 's/.*Visitors: listening on [0-9.]+:([0-9]+).*/\1/p' "$TMP/server.log")
  for ((a = 0; a < N; a++)); do
    SSL_CERT_FILE=$TMP/ca.pem "$AGENT" -server "$ws://127.0.0.1:$cport" -local "127.0.0.1:$SVC" \
      -subdomain "a$a" -token "${TOKENS[$a]}" >"$TMP/agent$a.log" 2>&1 &
    PIDS+=($!)
  done
  for ((a = 0; a < N; a++)); do wait_for "$TMP/agent$a.log" 'Tunnel established!' 20; done
  local wrks=()
  for ((a = 0; a < N; a++)); do
    timeout $((SECS + 60)) wrk -t 1 -c 64 -d "${SECS}s" --timeout 5s -s "$ROOT/bench/report.lua" \
      -H "Host: a$a.localhost" "$scheme://127.0.0.1:$pport/bytes/1024" >"$TMP/wrk$a.out" 2>&1 &
    wrks+=($!)
  done
  for p in "${wrks[@]}"; do wait "$p" || true; done
  local downs=()
  for ((a = 0; a < N; a++)); do
    timeout $((SECS + 60)) env LOADGEN_TLS=$([[ $mode == https ]] && echo 1 || echo 0) \
      SSL_CERT_FILE="$TMP/ca.pem" "$LOADGEN" down "$pport" "a$a.localhost" "$SECS" \
      >"$TMP/down$a.out" 2>&1 &
    downs+=($!)
  done
  for p in "${downs[@]}"; do wait "$p" || true; done
  local rps mbps
  rps=$(cat "$TMP"/wrk*.out | awk '/^RESULT/ {s += $2} END {printf "%.0f", s}')
  mbps=$(cat "$TMP"/down*.out | awk 'NF == 2 && $2 > 0 {s += $1 / $2 / 1e6} END {printf "%.1f", s}')
  rm -f "$TMP"/wrk*.out "$TMP"/down*.out
  stop_all
  echo "$rps $mbps"
}

median() { sort -n | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }

declare -A R
for ((r = 1; r <= ROUNDS; r++)); do
  for mode in http https; do
    for t in $THREADS; do
      # Not in a subshell: the programs it starts must be known to the exit trap.
      run "$t" "$mode" >"$TMP/run.out"
      read -r rps mbps <"$TMP/run.out"
      R[$mode,$t,rps]+="$rps "
      R[$mode,$t,mbps]+="$mbps "
      echo "agents: round $r, $mode visitors, -threads $t: $rps req/s, $mbps MB/s" >&2
    done
  done
done

echo "$N agents at once, $ROUNDS rounds, $SECS s per load, $(nproc) CPUs; sums over the agents, medians over the rounds."
echo
printf '| visitors | -threads |'
printf ' 1 KiB keep-alive, 64 conns per agent (req/s) | bulk download, 1 per agent (MB/s) |\n'
echo '|---|---|---|---|'
for mode in http https; do
  for t in $THREADS; do
    printf '| %s | %s | %s | %s |\n' "$mode" "$t" \
      "$(tr ' ' '\n' <<<"${R[$mode,$t,rps]}" | grep . | median)" \
      "$(tr ' ' '\n' <<<"${R[$mode,$t,mbps]}" | grep . | median)"
  done
done
