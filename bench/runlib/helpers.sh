# shellcheck shell=bash
# bench/run.sh's helpers: logging and the figures' files, the load generator as a client, waiting
# for logs and ports, and reading a process's memory and CPU time from /proc. Only functions: the
# globals they read (TMP, LOADGEN, TLS) are run.sh's.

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
