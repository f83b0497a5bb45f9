#!/usr/bin/env bash
# Soak: production mode on its own certificate takes 1,000,000 mixed requests
# (HTTP/2 and HTTP/1.1, static files, the data API, refused API calls,
# not-found paths, a few hundred sign-ins), then 10,000 idle TLS connections
# opened, held and closed. Prints RSS, threads and descriptors before, at the
# peak and after each phase, and the latency of a probe client that keeps
# fetching a page over fresh connections meanwhile.
# REQUESTS, IDLE and SETTLE (seconds waited before "after") change the run;
# the server trims every 10 s, so SETTLE below that may catch it before.
source "$(dirname "$0")/production.sh"
requests="${REQUESTS:-1000000}"
idle="${IDLE:-10000}"
settle="${SETTLE:-10}"
start_production
trap stop_production EXIT
scratch="$work/bench"
mkdir -p "$scratch"

echo "before:           $(usage_line)"
rest_kib=$(python3 "$tools" usage "$server_pid" | cut -d' ' -f1)
# "N.NN x before" of the resident memory now: the goal after each phase is 1.5 at most.
rest_ratio() { python3 "$tools" usage "$server_pid" | awk -v r="$rest_kib" '{printf "%.2f x before", $1 / r}'; }

# Phase 1: mixed requests, 80 % over HTTP/2, 20 % over HTTP/1.1, with sign-ins beside them.
python3 "$tools" sample "$server_pid" "$scratch/load.samples" 3600 & sampler=$!
python3 "$tools" probe "$port" "$scratch/load.probe" & prober=$!
( for _ in $(seq 300); do
    curl -sk -o /dev/null -d '{"login":"soak","password":"wrong"}' "https://localhost:$port/Login"
  done ) & signins=$!
uris=("https://localhost:$port/" "https://localhost:$port/api/data" "https://localhost:$port/api/common/WhoAmI"
      "https://localhost:$port/app.css" "https://localhost:$port/no/such/file" "https://localhost:$port/users/42")
h2=$((requests * 8 / 10))
h1=$((requests - h2))
start=$(date +%s.%N)
h2load -n "$h2" -c 64 -m 16 -t 4 "${uris[@]}" 2>&1 | grep -E "^(finished|requests|status codes):" | sed 's/^/  h2   /'
h2load --h1 -n "$h1" -c 64 -t 4 "${uris[@]}" 2>&1 | grep -E "^(finished|requests|status codes):" | sed 's/^/  h1.1 /'
wait "$signins" || true
end=$(date +%s.%N)
kill "$prober" "$sampler" 2>/dev/null || true
wait "$prober" "$sampler" 2>/dev/null || true
echo "load took $(echo "$end - $start" | bc) s"
echo "peak under load:  $(peak_line "$scratch/load.samples")"
echo "probe under load: $(probe_line "$scratch/load.probe")"
sleep "$settle"
echo "after load:       $(usage_line) ($(rest_ratio))"

# Phase 2: idle connections, opened from many source addresses (the per-address cap stays at its default).
python3 "$tools" sample "$server_pid" "$scratch/idle.samples" 3600 & sampler=$!
python3 "$tools" probe "$port" "$scratch/idle.probe" & prober=$!
python3 "$tools" idle "$port" "$idle" 10 | sed 's/^/  /'
kill "$prober" "$sampler" 2>/dev/null || true
wait "$prober" "$sampler" 2>/dev/null || true
echo "peak while idle:  $(peak_line "$scratch/idle.samples")"
echo "probe while idle: $(probe_line "$scratch/idle.probe")"
sleep "$settle"
echo "after idle:       $(usage_line) ($(rest_ratio))"
