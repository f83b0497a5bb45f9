#!/usr/bin/env bash
# Load on "/" and "/api/" over HTTP/2 (64 clients x 10 streams) and, for
# comparison, over HTTP/1.1 (64 clients, one request at a time each), against
# a debug-mode server in a scratch directory (its request log goes to a file).
#   bench/h2load.sh [requests-per-run]        (TESSERA_BIN selects the binary)
source "$(dirname "$0")/common.sh"
requests="${1:-100000}"
start_server
trap stop_server EXIT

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
