#!/usr/bin/env bash
# Requests per second over HTTPS (HTTP/1.1 keep-alive) against the data API
# endpoint "/api/", measured with wrk. The debug server logs every request, so
# its standard output goes to a file, as it would in a real debug session.
source "$(dirname "$0")/common.sh"
start_server
trap stop_server EXIT
duration="${DURATION:-10s}"
threads="${THREADS:-4}"
connections="${CONNECTIONS:-64}"
wrk -t"$threads" -c"$connections" -d"$duration" --latency "https://localhost:$port/api/"
