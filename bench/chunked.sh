#!/usr/bin/env bash
# The server's CPU time for request bodies sent in 1-byte chunks against the
# same bodies sent plain (Content-Length), per MB of body. The bodies go to
# /Login, which reads them whole (a failed sign-in, then throttled: no hash is
# computed after the first). BYTES and COUNT change the run.
source "$(dirname "$0")/production.sh"
bytes="${BYTES:-600000}"
count="${COUNT:-3}"
start_production LOGIN_MAX_FAILURES=1
trap stop_production EXIT
python3 "$tools" plain "$port" 100 1 >/dev/null  # the one sign-in that computes a hash
for kind in plain chunked; do
  before=$(python3 "$tools" usage "$server_pid" | awk '{print $4}')
  answers=$(python3 "$tools" "$kind" "$port" "$bytes" "$count")
  after=$(python3 "$tools" usage "$server_pid" | awk '{print $4}')
  echo "$kind: $count bodies of $bytes bytes ($answers): $(echo "$after - $before" | bc) CPU-s," \
       "$(echo "scale=3; ($after - $before) * 1000000 / ($bytes * $count)" | bc) CPU-s per MB"
done
