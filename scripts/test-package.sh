#!/usr/bin/env bash
# Unpacks the Debian package into a scratch root and checks what a user of it meets first: both
# programs start and print their usage, the manual pages and the unit are where the system looks,
# systemd accepts the unit (and it with the cluster's drop-in), the account it runs as comes out
# of the package's sysusers.d file, and nginx and HAProxy accept the example configurations.
#   scripts/test-package.sh PACKAGE.deb
set -euo pipefail
deb=$1
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
fail() { echo "test-package: $*" >&2; exit 1; }

dpkg-deb -x "$deb" "$root"
for f in usr/bin/tunnel-agent usr/bin/tunnel-server usr/share/man/man1/tunnel-agent.1.gz \
         usr/share/man/man8/tunnel-server.8.gz usr/lib/systemd/system/tunnel-server.service \
         usr/lib/sysusers.d/tunnel-server.conf usr/share/doc/tunnel-agent/copyright \
         usr/share/doc/tunnel-agent/examples/tunnel-server.conf \
         usr/share/doc/tunnel-agent/examples/tunnel-server-redirect.conf \
         usr/share/doc/tunnel-agent/examples/certbot-deploy-hook \
         usr/share/doc/tunnel-agent/examples/cluster/override.conf \
         usr/share/doc/tunnel-agent/examples/cluster/haproxy.cfg \
         usr/share/doc/tunnel-agent/examples/cluster/etcd.default; do
  [ -e "$root/$f" ] || fail "missing /$f"
done
depends=$(dpkg-deb -f "$deb" Depends)
[[ $depends == *libc6* && $depends == *libssl3* ]] || fail "Depends lacks the shared libraries: $depends"
# The agent opens libcurl only when it pairs, so no tool finds it in the binary: it is named by hand.
[[ $depends == *libcurl4* ]] || fail "Depends lacks libcurl4, which pairing loads: $depends"

# -h prints the usage and exits 0.
for prog in tunnel-agent tunnel-server; do
  out=$("$root/usr/bin/$prog" -h 2>&1) || fail "$prog -h exited with $?"
  [[ $out == *Usage* || $out == *usage* ]] || fail "$prog -h printed no usage: $out"
done
man -l "$root/usr/share/man/man1/tunnel-agent.1.gz" 2>/dev/null | grep -q -- '-subdomain' ||
  fail "man tunnel-agent does not show the options"

# The unit as installed, pointed at the unpacked program (systemd checks that it exists).
unit_dir=$root/unit
mkdir -p "$unit_dir"
sed "s#/usr/bin/tunnel-server#$root/usr/bin/tunnel-server#" \
  "$root/usr/lib/systemd/system/tunnel-server.service" > "$unit_dir/tunnel-server.service"
SYSTEMD_MANPATH=$root/usr/share/man systemd-analyze verify --man=no "$unit_dir/tunnel-server.service" ||
  fail "systemd-analyze verify refused the unit"
# The same with a node's drop-in next to it. A line systemd cannot use in a drop-in is only a
# warning for systemd, so any word about it fails here.
cluster=$root/usr/share/doc/tunnel-agent/examples/cluster
mkdir -p "$unit_dir/tunnel-server.service.d"
cp "$cluster/override.conf" "$unit_dir/tunnel-server.service.d/"
out=$(SYSTEMD_MANPATH=$root/usr/share/man \
      systemd-analyze verify --man=no "$unit_dir/tunnel-server.service" 2>&1) ||
  fail "systemd-analyze verify refused the unit with the cluster's drop-in: $out"
[[ $out != *override.conf* ]] || fail "systemd-analyze verify warns about the cluster's drop-in: $out"

# The account: what postinst runs, against the scratch root. The unit's User= must be the account
# the file creates, with a group of the same name (it owns /etc/tunnel-server).
dpkg-deb -I "$deb" postinst | grep -q 'systemd-sysusers tunnel-server.conf' ||
  fail "the package has no postinst that creates the account"
mkdir -p "$root/etc"
systemd-sysusers --root="$root" tunnel-server.conf || fail "systemd-sysusers refused the package's file"
unit=$root/usr/lib/systemd/system/tunnel-server.service
user=$(sed -n 's/^User=//p' "$unit")
group=$(sed -n 's/^Group=//p' "$unit")
grep -q "^$user:x:[0-9]*:[0-9]*:[^:]*:[^:]*:/usr/sbin/nologin\$" "$root/etc/passwd" ||
  fail "no system account '$user' for the unit: $(cat "$root/etc/passwd" 2>&1)"
grep -q "^$group:x:" "$root/etc/group" || fail "no group '$group' for the unit"

# nginx checks the example configuration as shipped, with a throwaway certificate in place of the
# real one and a prefix of its own, so that nothing of the machine's nginx is read or written.
# `nginx -t` binds what it listens on: each port becomes a socket file of the scratch root, which
# keeps the servers sharing an address as they do on 80 and 443, and needs no privilege.
ngx=$root/nginx
mkdir -p "$ngx"
openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=tunnel.example.org \
  -keyout "$ngx/privkey.pem" -out "$ngx/fullchain.pem" 2>/dev/null
for f in tunnel-server.conf tunnel-server-redirect.conf; do
  sed -e "s#/etc/tunnel-server/#$ngx/#" \
      -e "s#listen \([0-9]*\)\( ssl\)\{0,1\};#listen unix:$ngx/v4-\1.sock\2;#" \
      -e "s#listen \[::\]:\([0-9]*\)\( ssl\)\{0,1\};#listen unix:$ngx/v6-\1.sock\2;#" \
      "$root/usr/share/doc/tunnel-agent/examples/$f" > "$ngx/$f"
  ! grep -E '^\s*listen [^u]' "$ngx/$f" || fail "a listen line of $f was not rewritten"
done
cat > "$ngx/nginx.conf" <<EOF
pid $ngx/nginx.pid;
error_log $ngx/error.log;
events {}
http {
  access_log off;
  client_body_temp_path $ngx/body;
  proxy_temp_path $ngx/proxy;
  fastcgi_temp_path $ngx/fastcgi;
  uwsgi_temp_path $ngx/uwsgi;
  scgi_temp_path $ngx/scgi;
  include $ngx/tunnel-server.conf;
  include $ngx/tunnel-server-redirect.conf;
}
EOF
# A warning (a server name claimed twice, say) is a fault of the configuration too.
out=$(/usr/sbin/nginx -t -p "$ngx" -e "$ngx/error.log" -c "$ngx/nginx.conf" 2>&1) ||
  fail "nginx -t refused the example configuration: $out"
[[ $out != *'[warn]'* ]] || fail "nginx -t warns about the example configuration: $out"
# HAProxy checks the cluster's front as shipped: -c parses and resolves everything (the
# addresses, the tracked servers, the stick tables) without binding or connecting. A warning
# is a fault of the configuration too.
out=$(/usr/sbin/haproxy -c -f "$cluster/haproxy.cfg" 2>&1) ||
  fail "haproxy -c refused the cluster's front: $out"
[[ $out != *'[WARNING]'* && $out != *'[ALERT]'* ]] ||
  fail "haproxy -c warns about the cluster's front: $out"
sh -n "$root/usr/share/doc/tunnel-agent/examples/certbot-deploy-hook" ||
  fail "the certbot hook does not parse"
echo "test-package: $(basename "$deb"): ok"
