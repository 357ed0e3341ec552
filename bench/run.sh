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
# and, with a slow link (bench/tools/linkproxy) on the agent-to-server hop (for ssh, the
# ssh-to-sshd hop), bulk transfer through the agent over ws:// and through ssh -R: the WAN cases.
# The cases alternate within every round and every figure is the median over the rounds, so that
# ratios hold on a machine that others load at the same time.
#
# Usage: bench/run.sh [BUILD_DIR]      (default build/release; `make bench` builds it first)
# Knobs: BENCH_ROUNDS (3), BENCH_WRK_SECONDS (2), BENCH_BULK_SECONDS (3), BENCH_FIRSTBYTE_COUNT (200),
#        BENCH_IDLE_CONNS (1000), BENCH_CASES ("ws wss wss-https ssh ssh-nd relay direct"),
#        BENCH_WAN (links as RTT_MS[:RATE_BYTES_PER_S], "20 100 50:12500000"; "" for none),
#        BENCH_WAN_SECONDS (4; twice that from 100 ms RTT on), BENCH_WAN_ROUNDS (2),
#        BENCH_SERVER_ARGS (extra tunnel-server flags, e.g. "-threads 1"),
#        BENCH_RESULTS (bench/RESULTS.md: the generated part between its markers is replaced;
#        "-" prints only).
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

log() { echo "bench: $*" >&2; }
# client CASE SECONDS ARGS...: the load generator, bounded in time, speaking HTTP or HTTPS as the
# case's visitor port needs.
client() {
  local c=$1 limit=$2
  shift 2
  timeout "$limit" env LOADGEN_TLS="${TLS[$c]:-0}" SSL_CERT_FILE="$TMP/ca.pem" "$LOADGEN" "$@"
}
note() { echo "$*" >>"$TMP/notes"; }
record() { printf '%s\t%s\t%s\n' "$1" "$2" "$3" >>"$TMP/results.tsv"; }
: >"$TMP/results.tsv"
: >"$TMP/notes"

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# wait_for FILE REGEX SECONDS: waits until FILE has a line matching REGEX.
wait_for() {
  local deadline=$((SECONDS + $3))
  until grep -qE "$2" "$1" 2>/dev/null; do
    ((SECONDS < deadline)) || { log "timed out waiting for /$2/ in $1:"; tail -5 "$1" >&2; return 1; }
    sleep 0.1
  done
}

wait_port() {
  local deadline=$((SECONDS + $2))
  until (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; do
    ((SECONDS < deadline)) || { log "port $1 never opened"; return 1; }
    sleep 0.1
  done
}

# status_kb PID FIELD: a figure of /proc/PID/status in KiB (VmRSS, VmHWM, RssAnon, RssFile).
status_kb() { awk -v f="$2:" '$1 == f {print $2}' "/proc/$1/status"; }
rss_kb() { status_kb "$1" VmRSS; }
# User plus system CPU time in clock ticks (fields 14 and 15; the name field may hold spaces).
cpu_ticks() { sed 's/.*) //' "/proc/$1/stat" | awk '{print $12 + $13}'; }
# The processes below PID (children, theirs, ...), PID itself excluded.
descendants() {
  ps -e -o pid=,ppid= | awk -v root="$1" '
    { parent[$1] = $2 }
    END {
      for (p in parent) {
        q = p
        while ((q in parent) && q != root && q > 1) q = parent[q]
        if (q == root && p != root) print p
      }
    }'
}
# The CPU ticks of a list of processes; one that has gone counts nothing.
sum_ticks() {
  local p total=0 t
  for p in "$@"; do
    t=$(cpu_ticks "$p" 2>/dev/null) || t=0
    total=$((total + ${t:-0}))
  done
  echo "$total"
}
TCK=$(getconf CLK_TCK)
mib() { awk -v k="$1" 'BEGIN {printf "%.2f", k / 1024}'; }

# Samples a process's RSS every 100 ms into FILE (the maximum seen) until killed.
rss_sampler() {
  local pid=$1 out=$2 max=0 v
  while kill -0 "$pid" 2>/dev/null; do
    v=$(rss_kb "$pid" 2>/dev/null || echo 0)
    ((v > max)) && max=$v && echo "$max" >"$out"
    sleep 0.1
  done
}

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

# LINK, when set to "DELAY_MS_EACH_WAY RATE_BYTES_PER_S", puts a slow link on the hop that
# start_agent and start_ssh set up next; start_link starts it in front of UPSTREAM and leaves its
# port in LINK_PORT (a global: the proxy must stay among PIDS, which a subshell would lose).
LINK=
start_link() {
  local name=$1 upstream=$2 delay rate
  read -r delay rate <<<"$LINK"
  "$LINKPROXY" "$upstream" "$delay" "$rate" >"$TMP/link-$name.out" 2>&1 &
  PIDS+=($!)
  wait_for "$TMP/link-$name.out" '^PORT ' 10
  LINK_PORT=$(awk '/^PORT/ {print $2}' "$TMP/link-$name.out")
}

# start_agent CASE SCHEME [server TLS options...]
start_agent() {
  local name=$1 scheme=$2
  shift 2
  # The load comes from one address: the server's per-address and per-agent limits stay out of it.
  "$SERVER" -listen 127.0.0.1:0 -public 127.0.0.1:0 -domain localhost -tokens-file "$TMP/tokens" \
    -max-heads-per-address 0 -max-visitors-per-agent 0 -max-visitors-per-address-per-agent 0 -access-log false "${SERVER_ARGS[@]}" "$@" \
    >"$TMP/server-$name.log" 2>&1 &
  SPID[$name]=$!
  PIDS+=($!)
  wait_for "$TMP/server-$name.log" 'Visitors: listening on' 10
  local cport pport
  cport=$(sed -nE 's/.*Agents: listening on [0-9.]+:([0-9]+).*/\1/p' "$TMP/server-$name.log")
  pport=$(sed -nE 's/.*Visitors: listening on [0-9.]+:([0-9]+).*/\1/p' "$TMP/server-$name.log")
  if [[ -n $LINK ]]; then
    start_link "$name" "$cport"
    cport=$LINK_PORT
  fi
  # The token goes on the command line because the agent takes it nowhere else; it is a throwaway
  # made for this run.
  SSL_CERT_FILE=$TMP/ca.pem "$AGENT" -server "$scheme://127.0.0.1:$cport" -local "127.0.0.1:$SVC" \
    -subdomain bench -token "$TOKEN" >"$TMP/agent-$name.log" 2>&1 &
  PID[$name]=$!
  PIDS+=($!)
  wait_for "$TMP/agent-$name.log" 'Tunnel established!' 20
  PORT[$name]=$pport
  log "$name: agent pid ${PID[$name]}, visitors on 127.0.0.1:$pport"
}

make_tls() {
  # P-256 keys: cheap handshakes, so that opening visitor connections measures the path, not RSA.
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=bench-ca \
    -keyout "$TMP/ca.key" -out "$TMP/ca.pem" \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign 2>/dev/null
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=localhost -keyout "$TMP/server.key" \
    -out "$TMP/server.csr" 2>/dev/null
  printf 'subjectAltName=DNS:localhost,DNS:%s,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n' "$HOST_HEADER" >"$TMP/ext"
  openssl x509 -req -in "$TMP/server.csr" -CA "$TMP/ca.pem" -CAkey "$TMP/ca.key" -CAcreateserial \
    -days 2 -extfile "$TMP/ext" -out "$TMP/server.pem" 2>/dev/null
}

# start_relay CASE: two socat relays in series, visitors -> A -> B -> the local service. socat
# forks a process per connection; -b 65536 lets each read and write move up to 64 KiB (socat's
# default is 8 KiB), so that block size does not hold the chain back.
start_relay() {
  local name=$1 a b
  a=$(free_port)
  b=$(free_port)
  socat -b 65536 "TCP-LISTEN:$b,bind=127.0.0.1,fork,reuseaddr" "TCP:127.0.0.1:$SVC" 2>"$TMP/relay-b.log" &
  PIDS+=($!)
  socat -b 65536 "TCP-LISTEN:$a,bind=127.0.0.1,fork,reuseaddr" "TCP:127.0.0.1:$b" 2>"$TMP/relay-a.log" &
  PIDS+=($!)
  wait_port "$b" 10
  wait_port "$a" 10
  PORT[$name]=$a
  log "$name: socat 127.0.0.1:$a -> 127.0.0.1:$b -> the local service"
}

# start_ssh CASE [env...]: an sshd of our own on a free loopback port, key-only, and ssh -N -R.
start_ssh() {
  local name=$1
  shift
  local dir=$TMP/$name
  mkdir -p "$dir"
  ssh-keygen -q -t ed25519 -N '' -f "$dir/host_key"
  ssh-keygen -q -t ed25519 -N '' -f "$dir/id"
  cp "$dir/id.pub" "$dir/authorized_keys"
  local sport rport user
  sport=$(free_port)
  rport=$(free_port)
  user=$(id -un)
  cat >"$dir/sshd_config" <<EOF
Port $sport
ListenAddress 127.0.0.1
HostKey $dir/host_key
PidFile $dir/sshd.pid
AuthorizedKeysFile $dir/authorized_keys
AllowUsers $user
UsePAM no
StrictModes no
PubkeyAuthentication yes
PasswordAuthentication no
KbdInteractiveAuthentication no
PermitRootLogin prohibit-password
AllowTcpForwarding remote
GatewayPorts no
X11Forwarding no
PrintMotd no
EOF
  # As root, sshd wants its privilege separation directory, which the service unit normally makes.
  if [[ $(id -u) == 0 ]]; then mkdir -p /run/sshd; fi
  env "$@" "$SSHD" -D -e -f "$dir/sshd_config" >"$dir/sshd.log" 2>&1 &
  SPID[$name]=$!
  PIDS+=($!)
  wait_port "$sport" 10
  if [[ -n $LINK ]]; then
    start_link "$name" "$sport"
    sport=$LINK_PORT
  fi
  env "$@" ssh -N -i "$dir/id" -p "$sport" -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null \
    -o BatchMode=yes -o ExitOnForwardFailure=yes -o LogLevel=ERROR \
    -R "127.0.0.1:$rport:127.0.0.1:$SVC" "$user@127.0.0.1" >"$dir/ssh.log" 2>&1 &
  PID[$name]=$!
  PIDS+=($!)
  wait_port "$rport" 20
  PORT[$name]=$rport
  log "$name: ssh pid ${PID[$name]}, forwarded port 127.0.0.1:$rport"
}

SERVER_HELP=$("$SERVER" -h 2>&1 || true)
tls_ready() {
  [[ -s $TMP/server.pem ]] || make_tls
}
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

sleep 1
LOAD_BEFORE=$(cut -d' ' -f1-3 /proc/loadavg)
# rss_split CASE WHEN: the agent's resident memory split into its own (anonymous) pages and those
# of mapped files, mostly shared libraries that other processes share.
rss_split() {
  local pid=${PID[$1]}
  record "$1" "rss_anon_$2_MiB" "$(mib "$(status_kb "$pid" RssAnon)")"
  record "$1" "rss_file_$2_MiB" "$(mib "$(status_kb "$pid" RssFile)")"
}
for c in "${ACTIVE[@]}"; do
  if [[ -n ${PID[$c]:-} ]]; then
    record "$c" rss_idle_MiB "$(mib "$(rss_kb "${PID[$c]}")")"
    rss_split "$c" idle
  fi
done

# ------------------------------------------------------------------------------------------------
# The loads.

# server_procs CASE: the server-side processes whose CPU a case's bulk transfer is charged: the
# tunnel-server; for ssh, the sshd processes serving the connection (the listening sshd does
# nothing meanwhile).
server_procs() {
  local c=$1 sp=${SPID[$1]:-}
  [[ -n $sp ]] || return 0
  case $c in
    ssh*) descendants "$sp" ;;
    *) echo "$sp" ;;
  esac
}

per_gib() { # per_gib TICKS BYTES
  awk -v t="$1" -v k="$TCK" -v b="$2" 'BEGIN {printf "%.2f", t / k / (b / 1073741824)}'
}

bulk() { # bulk CASE down|up [SECONDS]
  local c=$1 dir=$2 secs_wanted=${3:-$BULK_SECS} pid=${PID[$1]:-} t0 t1 s0 s1 out bytes secs
  local sprocs
  mapfile -t sprocs < <(server_procs "$c")
  [[ -n $pid ]] && t0=$(cpu_ticks "$pid")
  s0=$(sum_ticks "${sprocs[@]}")
  out=$(client "$c" $((secs_wanted + 60)) "$dir" "${PORT[$c]}" "$HOST_HEADER" "$secs_wanted") || {
    log "$c: bulk $dir failed"
    note "$c: a bulk $dir run failed."
    return 0
  }
  read -r bytes secs <<<"$out"
  record "$c" "bulk_${dir}_MBps" "$(awk -v b="$bytes" -v s="$secs" 'BEGIN {printf "%.1f", b / s / 1e6}')"
  sleep 0.2 # the tail still crossing the agent
  if [[ -n $pid ]]; then
    t1=$(cpu_ticks "$pid")
    record "$c" "cpu_${dir}_s_per_GiB" "$(per_gib $((t1 - t0)) "$bytes")"
  fi
  if ((${#sprocs[@]} > 0)); then
    s1=$(sum_ticks "${sprocs[@]}")
    record "$c" "server_cpu_${dir}_s_per_GiB" "$(per_gib $((s1 - s0)) "$bytes")"
  fi
}

# The WAN cases move less per second, so each transfer runs longer (twice as long from 100 ms of
# round trip on), so that the ramp up to a full window is not all that is measured.
wan_bulk() { # wan_bulk CASE down|up
  local c=$1 link=${1#*@} rtt secs=$WAN_SECS
  rtt=${link%%:*}
  ((rtt >= 100)) && secs=$((WAN_SECS * 2))
  bulk "$c" "$2" "$secs"
}

http() { # http CASE SIZE ka|close CONNS
  local c=$1 size=$2 mode=$3 conns=$4 threads=2 sampler='' out line
  ((conns == 1)) && threads=1
  local extra=() scheme=http
  [[ ${TLS[$c]:-0} == 1 ]] && scheme=https
  [[ $mode == close ]] && extra=(-H "Connection: close")
  if [[ -n ${PID[$c]:-} && $conns == 128 ]]; then
    rss_sampler "${PID[$c]}" "$TMP/rss128-$c-$size-$mode" &
    sampler=$!
  fi
  out=$(timeout $((WRK_SECS + 60)) wrk -t "$threads" -c "$conns" -d "${WRK_SECS}s" --timeout 5s \
    -s "$ROOT/bench/report.lua" -H "Host: $HOST_HEADER" "${extra[@]}" \
    "$scheme://127.0.0.1:${PORT[$c]}/bytes/$size" 2>&1) || true
  if [[ -n $sampler ]]; then
    kill "$sampler" 2>/dev/null
    wait "$sampler" 2>/dev/null || true
    [[ -s "$TMP/rss128-$c-$size-$mode" ]] &&
      record "$c" rss_busy128_MiB "$(mib "$(cat "$TMP/rss128-$c-$size-$mode")")"
  fi
  line=$(grep '^RESULT' <<<"$out" || true)
  if [[ -z $line ]]; then
    log "$c: wrk $size $mode c$conns gave no result"
    note "$c: wrk ${size} B ${mode} c${conns} failed once: $(tail -1 <<<"$out")"
    return 0
  fi
  local rps p50 p99 errs reqs
  read -r _ rps p50 p99 errs reqs <<<"$line"
  local k="http_${size}_${mode}_c${conns}"
  record "$c" "${k}_rps" "$rps"
  if ((reqs == 0)); then
    note "$c: wrk ${size} B ${mode} c${conns}: no request completed in one run ($errs errors)."
    return 0
  fi
  record "$c" "${k}_p50_ms" "$(awk -v v="$p50" 'BEGIN {printf "%.3f", v / 1000}')"
  record "$c" "${k}_p99_ms" "$(awk -v v="$p99" 'BEGIN {printf "%.3f", v / 1000}')"
  ((errs > 0)) && note "$c: wrk ${size} B ${mode} c${conns}: $errs errors in $reqs requests."
  return 0
}

firstbyte() {
  local c=$1 out
  out=$(client "$c" 120 firstbyte "${PORT[$c]}" "$HOST_HEADER" "$FB_COUNT") || {
    note "$c: a first-byte run failed."
    return 0
  }
  read -r med p99 <<<"$out"
  record "$c" firstbyte_us "$med"
  record "$c" firstbyte_p99_us "$p99"
}

idle_conns() {
  local c=$1 pid=${PID[$1]:-}
  [[ -n $pid ]] || return 0
  local fifo=$TMP/idle-$c.fifo lg
  rm -f "$fifo"
  mkfifo "$fifo"
  client "$c" 300 idle "${PORT[$c]}" "$HOST_HEADER" "$IDLE_CONNS" <"$fifo" >"$TMP/idle-$c.out" 2>&1 &
  lg=$!
  exec 9>"$fifo"
  if wait_for "$TMP/idle-$c.out" '^ready' 180; then
    sleep 0.5
    record "$c" rss_idle_conns_MiB "$(mib "$(rss_kb "$pid")")"
  else
    note "$c: $IDLE_CONNS idle connections could not be opened: $(tail -1 "$TMP/idle-$c.out")"
  fi
  exec 9>&-
  wait "$lg" 2>/dev/null || true
}

START=$SECONDS
for ((round = 1; round <= ROUNDS; round++)); do
  log "round $round of $ROUNDS ($((SECONDS - START)) s so far)"
  for dir in down up; do
    for c in "${ACTIVE[@]}"; do bulk "$c" "$dir"; done
  done
  for size in 1024 65536; do
    for mode in ka close; do
      for conns in 1 16 128; do
        for c in "${ACTIVE[@]}"; do http "$c" "$size" "$mode" "$conns"; done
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
