# shellcheck shell=bash
# bench/run.sh's cases: how each puts a path between visitors and the local service (the agent and
# tunnel-server, ssh -R through an sshd of our own, socat relays) and, for the WAN cases, a slow
# link in front of it. Only functions: the globals they read and fill are run.sh's.
# PORT, PID and SPID are run.sh's associative arrays, filled here and read there: checked on its
# own, this file would take them for indexed arrays that nothing reads.
# shellcheck disable=SC2004,SC2034

# LINK, when set to "DELAY_MS_EACH_WAY RATE_BYTES_PER_S", puts a slow link on the hop that
# start_agent and start_ssh set up next; start_link starts it in front of UPSTREAM and leaves its
# port in LINK_PORT (a global: the proxy must stay among PIDS, which a subshell would lose).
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

tls_ready() {
  [[ -s $TMP/server.pem ]] || make_tls
}
