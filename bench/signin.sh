#!/usr/bin/env bash
# Sign-ins under load: 64 concurrent clients signing in (HTTP/2, the right
# password, so every attempt costs one bcrypt comparison) against the raw
# bcrypt rate of the same cores, while S1 (wrk, 64 connections, GET /) runs at
# the same time; S1 alone first for comparison. The server is pinned to CORES
# (default 2) cores, the load generators to the others. Prints one line per
# figure, and the server's thread count before and under load.
# Usage: bench/signin.sh   (env: CORES, SECONDS_EACH)
source "$(dirname "$0")/production.sh"
cores="${CORES:-2}"
secs="${SECONDS_EACH:-10}"
server_cpus="0-$((cores - 1))"
load_cpus="$cores-$(($(nproc) - 1))"
bcrypt_bench="$root/build/bench/users_bcrypt_bench"

# The raw rate: one comparison per core at once, on the server's cores.
raw=$(taskset -c "$server_cpus" "$bcrypt_bench" --benchmark_filter="BM_BcryptCompareCost10/real_time/threads:$cores\$" \
  --benchmark_format=csv 2>/dev/null |
  python3 -c 'import sys,csv; rows=[r for r in csv.reader(sys.stdin) if r and r[0].startswith("BM_")]; print(rows[-1][6])')

start_production LOGIN_MAX_FAILURES=100000000 taskset -c "$server_cpus"
trap stop_production EXIT
hash=$(python3 -c "import crypt; print(crypt.crypt('bench-pass', crypt.mksalt(crypt.METHOD_BLOWFISH, rounds=1024)))")
curl -sk -o /dev/null -d '{"login":"x","password":"y"}' "https://localhost:$port/Login"
sqlite3 "$work/data/users.db" "INSERT INTO users (login, role, password_hash) VALUES ('bench', 'CLIENT', '$hash');"
printf '{"login":"bench","password":"bench-pass"}' > "$work/login.json"
code=$(curl -sk -o /dev/null -w '%{http_code}' -H 'Content-Type: application/json' --data-binary @"$work/login.json" \
  "https://localhost:$port/Login")
[[ $code == 200 ]] || { echo "sign-in does not work: $code" >&2; exit 1; }

threads() { ls "/proc/$server_pid/task" | wc -l; }
echo "threads at rest: $(threads)"

s1() {
  taskset -c "$load_cpus" wrk -t4 -c64 -d"${secs}s" "https://localhost:$port/" | awk '/Requests\/sec/ {print $2}'
}
alone=$(s1)

signin_load() {
  taskset -c "$load_cpus" h2load -c 64 -m 1 -D "$secs" -d "$work/login.json" -H 'content-type: application/json' \
    "https://localhost:$port/Login" > "$1" 2>&1
}
rate() { awk '/^finished in/ {for (i=1;i<=NF;i++) if ($i ~ /req\/s/) print $(i-1)}' "$1" | tr -d ,; }
signin_load "$work/alone.txt"
signins_alone=$(rate "$work/alone.txt")
signin_load "$work/h2load.txt" &
h2pid=$!
sleep 1
under=$(s1)
peak_threads=$(threads)
wait "$h2pid"
signins=$(rate "$work/h2load.txt")
ok=$(awk '/^status codes:/ {print $3}' "$work/h2load.txt")
other=$(awk '/^status codes:/ {print $5 + $7 + $9}' "$work/h2load.txt")

echo "raw bcrypt on $cores cores: $raw comparisons/s"
echo "sign-ins/s with 64 clients, alone: $signins_alone"
python3 -c "print(f'sign-ins alone / raw bcrypt: {float(\"$signins_alone\")/float(\"$raw\"):.2f}')"
echo "sign-ins/s with 64 clients, S1 running too: $signins ($ok 2xx, $other other)"
echo "S1 alone: $alone req/s; S1 during the sign-ins: $under req/s"
python3 -c "print(f'S1 during / alone: {float(\"$under\")/float(\"$alone\"):.2f}')"
echo "threads under load: $peak_threads"
