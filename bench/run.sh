#!/usr/bin/env bash
# End-to-end benchmark, on loopback only: the same load through
#   ws      the agent over ws://  (development server -> agent -> local service)
#   wss     the agent over wss:// (the same with TLS; skipped when the server has no TLS options)
#   ssh     OpenSSH remote forwarding (ssh -R) through an sshd of our own
#   ssh-nd  the same with TCP_NODELAY forced on ssh's and sshd's sockets (LD_PRELOAD shim)
#   direct  straight to the local service (the limit)
# The cases alternate within every round and every figure is the median over the rounds, so that
# ratios hold on a machine that others load at the same time.
#
# Usage: bench/run.sh [BUILD_DIR]      (default build/release; `make bench` builds it first)
# Knobs: BENCH_ROUNDS (3), BENCH_WRK_SECONDS (2), BENCH_BULK_SECONDS (3), BENCH_FIRSTBYTE_COUNT (200),
#        BENCH_IDLE_CONNS (1000), BENCH_CASES ("ws wss ssh ssh-nd direct"),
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
CASES=${BENCH_CASES:-ws wss ssh ssh-nd direct}
RESULTS_FILE=${BENCH_RESULTS:-$ROOT/bench/RESULTS.md}
HOST_HEADER=bench.localhost

AGENT=$BUILD/cmd/agent/tunnel-agent
SERVER=$BUILD/cmd/server/tunnel-server
LOADGEN=$BUILD/bench/loadgen
SHIM=$BUILD/bench/nodelay_shim.so
SSHD=/usr/sbin/sshd
for f in "$AGENT" "$SERVER" "$LOADGEN" "$SHIM" "$SSHD"; do
  [[ -e $f ]] || { echo "bench: missing $f (run make build)" >&2; exit 1; }
done
for t in wrk ssh ssh-keygen openssl python3; do
  command -v "$t" >/dev/null || { echo "bench: missing $t (run make deps)" >&2; exit 1; }
done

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

rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }
hwm_kb() { awk '/^VmHWM:/ {print $2}' "/proc/$1/status"; }
# User plus system CPU time in clock ticks (fields 14 and 15; the name field may hold spaces).
cpu_ticks() { sed 's/.*) //' "/proc/$1/stat" | awk '{print $12 + $13}'; }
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

declare -A PORT PID TLS
PORT[direct]=$SVC

TOKEN=$(openssl rand -hex 24)
echo "$TOKEN" >"$TMP/tokens"
chmod 600 "$TMP/tokens"

# start_agent CASE SCHEME [server TLS options...]
start_agent() {
  local name=$1 scheme=$2
  shift 2
  # The load comes from one address: the server's per-address and per-agent limits stay out of it.
  "$SERVER" -listen 127.0.0.1:0 -public 127.0.0.1:0 -domain localhost -tokens-file "$TMP/tokens" \
    -max-heads-per-address 0 -max-visitors-per-agent 0 -access-log false "$@" \
    >"$TMP/server-$name.log" 2>&1 &
  PIDS+=($!)
  wait_for "$TMP/server-$name.log" 'Visitors: listening on' 10
  local cport pport
  cport=$(sed -nE 's/.*Agents: listening on [0-9.]+:([0-9]+).*/\1/p' "$TMP/server-$name.log")
  pport=$(sed -nE 's/.*Visitors: listening on [0-9.]+:([0-9]+).*/\1/p' "$TMP/server-$name.log")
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
  PIDS+=($!)
  wait_port "$sport" 10
  env "$@" ssh -N -i "$dir/id" -p "$sport" -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null \
    -o BatchMode=yes -o ExitOnForwardFailure=yes -o LogLevel=ERROR \
    -R "127.0.0.1:$rport:127.0.0.1:$SVC" "$user@127.0.0.1" >"$dir/ssh.log" 2>&1 &
  PID[$name]=$!
  PIDS+=($!)
  wait_port "$rport" 20
  PORT[$name]=$rport
  log "$name: ssh pid ${PID[$name]}, forwarded port 127.0.0.1:$rport"
}

ACTIVE=()
for c in $CASES; do
  case $c in
    ws) start_agent ws ws ;;
    wss)
      if "$SERVER" -h 2>&1 | grep -q -- '-tls-cert'; then
        make_tls
        start_agent wss wss -tls-cert "$TMP/server.pem" -tls-key "$TMP/server.key"
        # The development server puts TLS on both listeners: visitors speak HTTPS in this case.
        TLS[wss]=1
      else
        log "wss: the development server has no TLS options yet; not measured"
        note "wss:// not measured: this build of the development server has no TLS options."
        continue
      fi
      ;;
    ssh) start_ssh ssh ;;
    ssh-nd) start_ssh ssh-nd LD_PRELOAD="$SHIM" ;;
    direct) ;;
    *) echo "bench: unknown case $c" >&2; exit 2 ;;
  esac
  ACTIVE+=("$c")
done

sleep 1
LOAD_BEFORE=$(cut -d' ' -f1-3 /proc/loadavg)
for c in "${ACTIVE[@]}"; do
  if [[ -n ${PID[$c]:-} ]]; then record "$c" rss_idle_MiB "$(mib "$(rss_kb "${PID[$c]}")")"; fi
done

# ------------------------------------------------------------------------------------------------
# The loads.

bulk() { # bulk CASE down|up
  local c=$1 dir=$2 pid=${PID[$1]:-} t0 t1 out bytes secs
  [[ -n $pid ]] && t0=$(cpu_ticks "$pid")
  out=$(client "$c" $((BULK_SECS + 60)) "$dir" "${PORT[$c]}" "$HOST_HEADER" "$BULK_SECS") || {
    log "$c: bulk $dir failed"
    note "$c: a bulk $dir run failed."
    return 0
  }
  read -r bytes secs <<<"$out"
  record "$c" "bulk_${dir}_MBps" "$(awk -v b="$bytes" -v s="$secs" 'BEGIN {printf "%.1f", b / s / 1e6}')"
  if [[ -n $pid ]]; then
    sleep 0.2 # the tail still crossing the agent
    t1=$(cpu_ticks "$pid")
    record "$c" "cpu_${dir}_s_per_GiB" \
      "$(awk -v t=$((t1 - t0)) -v k="$TCK" -v b="$bytes" 'BEGIN {printf "%.2f", t / k / (b / 1073741824)}')"
  fi
}

http() { # http CASE SIZE ka|close CONNS
  local c=$1 size=$2 mode=$3 conns=$4 threads=2 sampler= out line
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
    record "$c" rss_peak_MiB "$(mib "$(hwm_kb "${PID[$c]}")")"
  fi
done
LOAD_AFTER=$(cut -d' ' -f1-3 /proc/loadavg)
ELAPSED=$((SECONDS - START))

# ------------------------------------------------------------------------------------------------
# The table.
{
  echo "Run of $(date -u '+%Y-%m-%d %H:%M UTC'), $ROUNDS rounds (wrk ${WRK_SECS} s, bulk ${BULK_SECS} s, "
  echo "first byte $FB_COUNT requests, $IDLE_CONNS idle connections), ${ELAPSED} s of load."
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
  python3 - "$TMP/results.tsv" "${ACTIVE[*]}" <<'PY'
import statistics, sys
from collections import defaultdict

path, active = sys.argv[1], sys.argv[2].split()
vals = defaultdict(list)
for line in open(path):
    case, fig, v = line.rstrip("\n").split("\t")
    vals[(case, fig)].append(float(v))

def med(case, fig):
    v = vals.get((case, fig))
    return statistics.median(v) if v else None

labels = {"ws": "agent ws://", "wss": "agent wss://", "ssh": "ssh -R", "ssh-nd": "ssh -R nodelay",
          "direct": "direct"}
ratios = [(a, b) for a in ("ws", "wss") for b in ("ssh", "ssh-nd", "direct")
          if a in active and b in active]

rows = [("bulk_down_MBps", "bulk download, 1 connection (MB/s)"),
        ("bulk_up_MBps", "bulk upload, 1 connection (MB/s)")]
for size, sname in (("1024", "1 KiB"), ("65536", "64 KiB")):
    for mode, mname in (("ka", "keep-alive"), ("close", "new conn/req")):
        for c in ("1", "16", "128"):
            k = f"http_{size}_{mode}_c{c}"
            rows.append((k + "_rps", f"HTTP {sname} {mname} c{c} (req/s)"))
            rows.append((k + "_p50_ms", f"HTTP {sname} {mname} c{c} p50 (ms)"))
            rows.append((k + "_p99_ms", f"HTTP {sname} {mname} c{c} p99 (ms)"))
rows += [("firstbyte_us", "first byte of a fresh request, median (µs)"),
         ("firstbyte_p99_us", "first byte of a fresh request, p99 (µs)"),
         ("rss_idle_MiB", "RSS idle (MiB)"),
         ("rss_busy128_MiB", "RSS peak with 128 busy connections (MiB)"),
         ("rss_idle_conns_MiB", "RSS with the idle open connections (MiB)"),
         ("rss_after_MiB", "RSS idle again after the loads (MiB)"),
         ("rss_peak_MiB", "peak RSS over the run, VmHWM (MiB)"),
         ("cpu_down_s_per_GiB", "CPU s per GiB, download (agent / ssh client)"),
         ("cpu_up_s_per_GiB", "CPU s per GiB, upload (agent / ssh client)")]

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

head = ["figure"] + [labels[c] for c in active] + [f"{a}÷{b}" for a, b in ratios]
print("| " + " | ".join(head) + " |")
print("|" + "|".join(["---"] + ["---:"] * (len(head) - 1)) + "|")
for key, name in rows:
    meds = {c: med(c, key) for c in active}
    if all(v is None for v in meds.values()):
        continue
    cells = [name] + [fmt(meds[c]) for c in active] + [rfmt(meds[a], meds[b]) for a, b in ratios]
    print("| " + " | ".join(cells) + " |")
print()
print("Medians over the rounds. Ratios are agent ÷ other: above 1 is better for throughput and "
      "requests/s, below 1 is better for latency, memory and CPU. ssh-nd is ssh -R with TCP_NODELAY "
      "forced on ssh's and sshd's sockets. RSS and CPU are the agent's process (for ssh, the ssh "
      "client's); the server side (development server, sshd) is not counted.")
PY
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
