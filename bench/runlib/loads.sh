# shellcheck shell=bash
# bench/run.sh's loads: bulk transfers with the CPU they cost, wrk's HTTP runs, time to first byte
# and idle connections, each writing its figures with record. Only functions: the globals they
# read are run.sh's.

# rss_split CASE WHEN: the agent's resident memory split into its own (anonymous) pages and those
# of mapped files, mostly shared libraries that other processes share.
rss_split() {
  local pid=${PID[$1]}
  record "$1" "rss_anon_$2_MiB" "$(mib "$(status_kb "$pid" RssAnon)")"
  record "$1" "rss_file_$2_MiB" "$(mib "$(status_kb "$pid" RssFile)")"
}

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
