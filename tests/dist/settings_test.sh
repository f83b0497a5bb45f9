#!/usr/bin/env bash
# dist/tessera.env lists every environment variable the server reads, each
# with a comment above it, and nothing the server does not read.
# Usage: settings_test.sh SOURCE_DIR
set -euo pipefail
src=$1
env_file=$src/dist/tessera.env

# Reads go through env::Get or small helpers named after it (envNumber, ...).
read_vars=$(grep -rhoE '(env::Get|[A-Za-z_]*[eE]nv[A-Za-z_]*)\("[A-Z][A-Z0-9_]*"[,)]' "$src/src" |
  sed -E 's/.*\("([A-Z][A-Z0-9_]*)".*/\1/' | sort -u)
# TESSERA_FLAGS is the unit's, not the server's.
documented=$(sed -nE 's/^#?([A-Z][A-Z0-9_]*)=.*/\1/p' "$env_file" | grep -vx TESSERA_FLAGS | sort -u)

status=0
for v in $read_vars; do
  grep -qx "$v" <<<"$documented" || { echo "FAIL: $v is read by the server but not in dist/tessera.env"; status=1; }
done
for v in $documented; do
  grep -qx "$v" <<<"$read_vars" || { echo "FAIL: dist/tessera.env names $v, which the server does not read"; status=1; }
done
# Every setting line follows a comment.
awk '
  /^#?[A-Z][A-Z0-9_]*=/ { if (prev !~ /^# /) { print "FAIL: no comment above " $0; bad = 1 } }
  { prev = $0 }
  END { exit bad }
' "$env_file" || status=1
# Nothing is set by default: the file is an example to fill in.
if grep -qE '^[A-Z][A-Z0-9_]*=' "$env_file"; then
  echo "FAIL: dist/tessera.env sets a variable by default"
  status=1
fi
[[ $status -eq 0 ]] && echo "$(wc -w <<<"$read_vars") variables documented"
exit $status
