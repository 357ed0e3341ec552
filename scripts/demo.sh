#!/usr/bin/env bash
# The whole path on one machine, on loopback only: the tunnel server, a sample web
# service, and the agent exposing it. Runs until Ctrl-C, which stops everything it started.
#
#   scripts/demo.sh [BUILD_DIR]     (make demo builds and calls it)
# Ports can be moved with DEMO_CONTROL_PORT, DEMO_PUBLIC_PORT and DEMO_LOCAL_PORT.
set -euo pipefail

build=${1:-build/release}
agent_bin="$build/cmd/agent/tunnel-agent"
server_bin="$build/cmd/server/tunnel-server"
control_port=${DEMO_CONTROL_PORT:-8001}
public_port=${DEMO_PUBLIC_PORT:-8080}
local_port=${DEMO_LOCAL_PORT:-8000}
subdomain=demo

for b in "$agent_bin" "$server_bin"; do
  [ -x "$b" ] || { echo "demo: $b is missing; run 'make demo'" >&2; exit 1; }
done

work=$(mktemp -d)
pids=()
cleanup() {
  trap - EXIT INT TERM
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
  echo "demo: stopped"
}
trap cleanup EXIT
trap 'exit 0' INT TERM

# A token for this run only, kept in a file only the user can read.
umask 077
token=$(head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n')
printf '%s\n' "$token" > "$work/tokens"

wait_for() {  # wait_for FILE TEXT SECONDS
  local i
  for ((i = 0; i < $3 * 10; i++)); do
    grep -q -- "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "demo: timed out waiting for '$2' in $1:" >&2
  cat "$1" >&2
  return 1
}

mkdir -p "$work/site"
cat > "$work/site/index.html" <<HTML
<!doctype html>
<html><head><meta charset="utf-8"><title>Tunnel demo</title></head>
<body><h1>Hello through the tunnel!</h1>
<p>This page is served by a local web server on 127.0.0.1:$local_port and reached through the
tunnel server's public address.</p></body></html>
HTML

"$server_bin" -listen "127.0.0.1:$control_port" -public "127.0.0.1:$public_port" \
  -tokens-file "$work/tokens" 2> "$work/server.log" &
pids+=($!)
wait_for "$work/server.log" "Visitors: listening" 10

python3 -m http.server "$local_port" --bind 127.0.0.1 --directory "$work/site" \
  > "$work/site.log" 2>&1 &
pids+=($!)
# The site starts in the background: the first request through the tunnel must not race it.
site_up=
for ((i = 0; i < 100; i++)); do
  if curl -s -o /dev/null --noproxy '*' "http://127.0.0.1:$local_port/"; then site_up=1; break; fi
  sleep 0.1
done
[ -n "$site_up" ] || { echo "demo: the sample site did not start:" >&2; cat "$work/site.log" >&2; exit 1; }

"$agent_bin" -server "127.0.0.1:$control_port" -local "127.0.0.1:$local_port" \
  -subdomain "$subdomain" -token "$token" 2> "$work/agent.log" &
pids+=($!)
wait_for "$work/agent.log" "Tunnel established!" 20

echo "demo: request through the tunnel: GET http://$subdomain.localhost:$public_port/"
echo "------------------------------------------------------------"
curl -sS --noproxy '*' -H "Host: $subdomain.localhost:$public_port" "http://127.0.0.1:$public_port/" ||
  echo "demo: the request through the tunnel failed; see $work/agent.log and $work/server.log" >&2
echo "------------------------------------------------------------"
cat <<TEXT
demo: ready. Everything listens on 127.0.0.1 only.
  - Open http://$subdomain.localhost:$public_port/ in a browser on this machine.
  - Or: curl -H 'Host: $subdomain.localhost' http://127.0.0.1:$public_port/
  - Pair a second agent without a token:
      $agent_bin -server http://127.0.0.1:$control_port -local 127.0.0.1:$local_port -subdomain other
    then open the address it prints and type its code.
  - Logs: $work/server.log and $work/agent.log
Press Ctrl-C to stop.
TEXT
tail -n 0 -f "$work/agent.log" "$work/server.log" &
pids+=($!)
wait "${pids[0]}"
