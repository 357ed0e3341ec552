#!/usr/bin/env bash
# clang-tidy over the project's own sources with the project's .clang-tidy; fails when a name
# breaks the naming rules. Usage: scripts/lint.sh [BUILD_DIR]   (default: build/test)
#
# BUILD_DIR's compile_commands.json says how each file is compiled; a configured build is
# enough, nothing has to be built. Headers are checked through the files that include them.
#
# Only the naming check runs by default. clang-tidy parses every file from scratch, and the Boost
# headers make that about 4 s of CPU a file: on two cores the naming check alone takes about
# 5 minutes for the whole tree, every check of .clang-tidy about twice that. LINT_CHECKS=all runs
# every check .clang-tidy lists, any other value is a clang-tidy check list; only naming findings
# fail the run. LINT_JOBS sets the number of clang-tidy processes (default: one per core).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build/test}
[[ $build == /* ]] || build="$root/$build"
db="$build/compile_commands.json"
if [ ! -f "$db" ]; then
  echo "lint: $db is missing; configure the build first (make lint does)" >&2
  exit 2
fi
if ! command -v clang-tidy >/dev/null 2>&1; then
  echo "lint: clang-tidy is missing; scripts/install-deps.sh installs it" >&2
  exit 2
fi
checks=${LINT_CHECKS:--*,readability-identifier-naming}
check_args=(--checks="$checks")
[ "$checks" = all ] && check_args=()
jobs=${LINT_JOBS:-$(nproc)}

# The project's translation units: those of the database inside the repository, build folders and
# fuzzing corpora left out. Diagnostics come from them and from the project's headers. The
# database clang-tidy reads is a copy without the precompiled header GCC builds use: clang cannot
# read GCC's, and every file includes what it needs by itself.
tidy_db=$(mktemp -d)
out=$(mktemp)
trap 'rm -rf "$out" "$tidy_db"' EXIT
mapfile -t files < <(python3 - "$db" "$root" "$tidy_db/compile_commands.json" <<'PY'
import json, os, re, sys
db, root, copy = sys.argv[1], sys.argv[2], sys.argv[3]
seen = set()
entries = json.load(open(db))
for entry in entries:
    entry["command"] = re.sub(r" -include \S*cmake_pch\.hxx| -Winvalid-pch", "", entry["command"])
    path = os.path.normpath(os.path.join(entry["directory"], entry["file"]))
    rel = os.path.relpath(path, root)
    top = rel.split(os.sep)[0]
    if rel.startswith("..") or top.startswith("build") or rel.startswith("fuzz/corpus/"):
        continue
    if path not in seen:
        seen.add(path)
        print(path)
json.dump(entries, open(copy, "w"))
PY
)
if [ ${#files[@]} -eq 0 ]; then
  echo "lint: $db lists none of the project's files" >&2
  exit 2
fi
header_filter="^$(printf '%s' "$root" | sed 's/[][\.*^$+?(){}|]/\\&/g')/(cmd|internal|tests|soak|bench|fuzz)/"

start=$SECONDS
status=0
# One file per process keeps both cores busy to the end; "N warnings generated." (the count of
# diagnostics clang-tidy hid, those of Boost and the system) is noise.
printf '%s\0' "${files[@]}" |
  xargs -0 -n 1 -P "$jobs" clang-tidy -p "$tidy_db" --quiet "${check_args[@]}" \
    --warnings-as-errors=readability-identifier-naming --header-filter="$header_filter" \
    >"$out" 2> >(grep -v -E '^[0-9]+ warnings? (and [0-9]+ errors? )?generated\.$' >&2) ||
  status=$?
elapsed=$((SECONDS - start))

# A header's findings come once per file that includes it: each is shown once, with its place.
grep -E '^/.*:[0-9]+:[0-9]+: (warning|error): ' "$out" | sed "s|^$root/||" | sort -t: -k1,1 -k2,2n -k3,3n |
  uniq || true
echo "lint: ${#files[@]} files in ${elapsed}s ($jobs at a time, checks: $checks)"
if [ "$status" -ne 0 ]; then
  echo "lint: clang-tidy found violations (above) or could not parse a file" >&2
  exit 1
fi
