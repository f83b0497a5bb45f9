#!/usr/bin/env bash
# Load on "/" and "/api/" over HTTP/2 (64 clients x 10 streams) and, for
# comparison, over HTTP/1.1 (64 clients, one request at a time each), against
# a debug-mode server in a scratch directory. The request log of debug mode
# goes to /dev/null.
#
#   bench/h2load.sh [build-dir] [requests-per-run]
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
requests="${2:-100000}"
binary="$build/src/tessera"
[[ -x "$binary" ]] || { echo "no binary at $binary" >&2; exit 1; }

work="$(mktemp -d)"
pid=""
cleanup() {
  [[ -n "$pid" ]] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

cp -r "$root/web" "$work/web"
mkdir -p "$work/configs" "$work/data" "$work/dev_certificates"
echo '[]' > "$work/configs/users.json"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=localhost \
  -addext subjectAltName=DNS:localhost -keyout "$work/dev_certificates/localhost.key" \
  -out "$work/dev_certificates/localhost.crt" 2>/dev/null

port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')"
(cd "$work" && HOSTNAME=localhost exec "$binary" -debug -https_port "$port" >"$work/stdout" 2>"$work/stderr") &
pid=$!
for _ in $(seq 100); do
  curl -sk -o /dev/null "https://localhost:$port/" && break
  sleep 0.1
done

if ! curl -sk -o /dev/null "https://localhost:$port/"; then
  echo "the server did not start:" >&2
  tail -n 5 "$work/stdout" "$work/stderr" >&2
  exit 1
fi

summary() {
  grep -E '^(finished in|requests:|status codes:|time for request:)' | sed 's/^/    /'
}

for path in / /api/; do
  url="https://localhost:$port$path"
  echo "== $path HTTP/2, 64 clients x 10 streams"
  h2load -n "$requests" -c 64 -m 10 "$url" | summary
  echo "== $path HTTP/1.1, 64 clients"
  h2load --h1 -n "$requests" -c 64 -m 1 "$url" | summary
done
