#!/usr/bin/env bash
# Unpacks the Debian package into a scratch root and checks what a user of it meets first: both
# programs start and print their usage, the manual pages and the unit are where the system looks,
# and systemd accepts the unit.
#   scripts/test-package.sh PACKAGE.deb
set -euo pipefail
deb=$1
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
fail() { echo "test-package: $*" >&2; exit 1; }

dpkg-deb -x "$deb" "$root"
for f in usr/bin/tunnel-agent usr/bin/tunnel-server usr/share/man/man1/tunnel-agent.1.gz \
         usr/share/man/man8/tunnel-server.8.gz usr/lib/systemd/system/tunnel-server.service \
         usr/share/doc/tunnel-agent/copyright usr/share/doc/tunnel-agent/examples/tunnel-server.conf; do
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
echo "test-package: $(basename "$deb"): ok"
