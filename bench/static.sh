#!/usr/bin/env bash
# Load test of the static route: h2load against a ~1 KB and a 1 MiB file,
# over HTTP/2 and HTTP/1.1, on a debug-mode server in a scratch directory.
#   bench/static.sh        (env: TESSERA_BIN, REQUESTS, CLIENTS, STREAMS, VERBOSE)
source "$(dirname "$0")/common.sh"
requests=${REQUESTS:-20000}
clients=${CLIENTS:-16}
streams=${STREAMS:-8}
command -v h2load >/dev/null || { echo "h2load (nghttp2-client) is needed" >&2; exit 1; }
start_server
trap stop_server EXIT
# Files are read per request, so they can be added to the running server.
head -c 1024 /dev/urandom | base64 -w 76 | head -c 1024 >"$work/web/small.txt"
head -c $((1 << 20)) /dev/urandom >"$work/web/large.bin"

run() {  # label, h2load options...
  local label=$1
  shift
  local out
  out=$(h2load "$@" 2>&1) || true
  [[ -n ${VERBOSE:-} ]] && echo "$out" | tail -8
  local rps mbs ok
  rps=$(awk '/^finished in/ {print $4}' <<<"$out")
  mbs=$(awk '/^finished in/ {print $6 $7}' <<<"$out" | tr -d ',')
  ok=$(awk '/^status codes:/ {print $3, $4}' <<<"$out" | tr -d ',')
  printf '%-26s %12s req/s %14s   (%s)\n' "$label" "$rps" "$mbs" "$ok"
}

url=https://localhost:$port
for proto in h2 h1; do
  opts=(-c "$clients")
  if [[ $proto == h1 ]]; then opts+=(--h1); else opts+=(-m "$streams"); fi
  run "$proto 1 KB" "${opts[@]}" -n "$requests" "$url/small.txt"
  run "$proto 1 MiB" "${opts[@]}" -n $((requests / 20)) "$url/large.bin"
done
