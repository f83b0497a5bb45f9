#!/usr/bin/env bash
# Load test of the static route: h2load against a ~1 KB and a 1 MiB file,
# over HTTP/2 and HTTP/1.1, on a debug-mode server in a scratch directory.
# Usage: bench/static.sh [path/to/tessera]   (env: REQUESTS, CLIENTS, STREAMS, PORT)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
bin=${1:-$root/build/src/tessera}
requests=${REQUESTS:-20000}
clients=${CLIENTS:-16}
streams=${STREAMS:-8}
port=${PORT:-$((20000 + RANDOM % 20000))}
bin=$(realpath "$bin" 2>/dev/null || echo "$bin")
[[ -x $bin ]] || { echo "no server binary at $bin" >&2; exit 1; }
command -v h2load >/dev/null || { echo "h2load (nghttp2-client) is needed" >&2; exit 1; }

work=$(mktemp -d /tmp/tessera-bench-XXXXXX)
pid=
cleanup() {
  [[ -n $pid ]] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work"/{web,configs,data,dev_certificates}
echo '[]' >"$work/configs/users.json"
cp "$root/web/index.html" "$work/web/"
head -c 1024 /dev/urandom | base64 -w 76 | head -c 1024 >"$work/web/small.txt"
head -c $((1 << 20)) /dev/urandom >"$work/web/large.bin"
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost \
  -keyout "$work/dev_certificates/localhost.key" -out "$work/dev_certificates/localhost.crt" 2>/dev/null

# Debug mode binds the mock ports 8090 and 8091 as well; only the request log
# it adds per request weighs on the figures, so its output is discarded.
(cd "$work" && HOSTNAME=localhost exec "$bin" -debug -https_port "$port" >"$work/server.log" 2>&1) &
pid=$!
for _ in $(seq 100); do
  (exec 3<>/dev/tcp/127.0.0.1/$port) 2>/dev/null && break
  sleep 0.1
done
kill -0 "$pid" 2>/dev/null || { echo "server did not start:" >&2; cat "$work/server.log" >&2; exit 1; }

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
