#!/usr/bin/env bash
# Sign-ins under load: 64 concurrent clients signing in (HTTP/2, the right
# password, so every attempt costs one bcrypt comparison) against the raw
# bcrypt rate of the same cores, alone and while S1 (wrk, 64 connections,
# GET /) runs at the same time; S1 alone first for comparison. The server is
# pinned to CORES (default 2) cores, the load generators to the others.
#
# Sign-ins are counted by the server itself (tessera_signins_total on the
# metrics listener) over exactly the seconds S1 runs, so neither side's ramp-up
# or tail is counted. Also printed: the server's CPU under S1 alone, how the
# cores were split between the lane and the rest while both ran, and the
# thread count at rest and at its peak over every load.
# Usage: bench/signin.sh [VAR=value...]   (server settings; env: CORES, SECONDS_EACH)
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

PORT="${PORT:-$((20000 + RANDOM % 20000))}"
metrics_url="http://127.0.0.1:$((PORT + 2))/metrics"
start_production LOGIN_MAX_FAILURES=100000000 METRICS_ADDR="127.0.0.1:$((PORT + 2))" "$@" taskset -c "$server_cpus"
trap 'kill "${sampler:-}" 2>/dev/null || true; stop_production' EXIT
hash=$(python3 -W ignore -c "import crypt; print(crypt.crypt('bench-pass', crypt.mksalt(crypt.METHOD_BLOWFISH, rounds=1024)))")
curl -sk -o /dev/null -d '{"login":"x","password":"y"}' "https://localhost:$port/Login"
sqlite3 "$work/data/users.db" "INSERT INTO users (login, role, password_hash) VALUES ('bench', 'CLIENT', '$hash');"
printf '{"login":"bench","password":"bench-pass"}' > "$work/login.json"
code=$(curl -sk -o /dev/null -w '%{http_code}' -H 'Content-Type: application/json' --data-binary @"$work/login.json" \
  "https://localhost:$port/Login")
[[ $code == 200 ]] || { echo "sign-in does not work: $code" >&2; exit 1; }

echo "threads at rest: $(ls "/proc/$server_pid/task" | wc -l)"
python3 "$tools" sample "$server_pid" "$work/usage.txt" 100000 &
sampler=$!

now() { date +%s.%N; }
signins() { curl -s "$metrics_url" | awk '/^tessera_signins_total\{.*password.*success/ {print $2}'; }
# CPU seconds so far: "lane rest busy", the server's lane (the threads named
# tessera-lane), the rest of the server, and all the work on the server's cores,
# so that what other processes took from them shows.
cpu() {
  python3 - "$server_pid" "$cores" <<'EOF'
import os, sys
pid, cores, tick = sys.argv[1], int(sys.argv[2]), os.sysconf("SC_CLK_TCK")
busy = 0
with open("/proc/stat") as f:
    for line in f:
        name, *v = line.split()
        if name.startswith("cpu") and name[3:].isdigit() and int(name[3:]) < cores:
            busy += sum(int(x) for x in v[:8]) - int(v[3]) - int(v[4])
lane = rest = 0
for t in os.listdir(f"/proc/{pid}/task"):
    try:
        with open(f"/proc/{pid}/task/{t}/stat") as f:
            comm, fields = f.read().split("(", 1)[1].rsplit(")", 1)
    except FileNotFoundError:
        continue
    used = int(fields.split()[11]) + int(fields.split()[12])
    if comm == "tessera-lane":
        lane += used
    else:
        rest += used
print(lane / tick, rest / tick, busy / tick)
EOF
}
s1() {
  taskset -c "$load_cpus" wrk -t4 -c64 -d"${secs}s" "https://localhost:$port/" | awk '/Requests\/sec/ {print $2}'
}
# 64 sign-in clients for the measured seconds plus a margin on each side.
signin_load() {
  taskset -c "$load_cpus" h2load -c 64 -m 1 -D "$((secs + 3))" -d "$work/login.json" \
    -H 'content-type: application/json' "https://localhost:$port/Login" > "$1" 2>&1
}
codes() { awk '/^status codes:/ {printf "%d 2xx, %d other", $3, $5 + $7 + $9}' "$1"; }
f() { python3 -c "print(f'{$1:.${2:-2}f}')"; }

read -r l0 r0 b0 < <(cpu); t0=$(now)
alone=$(s1)
read -r l1 r1 b1 < <(cpu); t1=$(now)
s1_cores=$(f "($l1 + $r1 - $l0 - $r0) / ($t1 - $t0)")
others_alone=$(f "($b1 - $b0 - ($l1 + $r1 - $l0 - $r0)) / ($t1 - $t0)")

signin_load "$work/alone.txt" &
h2pid=$!
sleep 1
n0=$(signins); t0=$(now)
sleep "$secs"
n1=$(signins); t1=$(now)
wait "$h2pid"
signins_alone=$(f "($n1 - $n0) / ($t1 - $t0)" 1)

signin_load "$work/both.txt" &
h2pid=$!
sleep 1
n0=$(signins); read -r l0 r0 b0 < <(cpu); t0=$(now)
under=$(s1)
n1=$(signins); read -r l1 r1 b1 < <(cpu); t1=$(now)
wait "$h2pid"
signins_under=$(f "($n1 - $n0) / ($t1 - $t0)" 1)
lane_cores=$(f "($l1 - $l0) / ($t1 - $t0)")
rest_cores=$(f "($r1 - $r0) / ($t1 - $t0)")
others_both=$(f "($b1 - $b0 - ($l1 + $r1 - $l0 - $r0)) / ($t1 - $t0)")
kill "$sampler"
peak_threads=$(awk 'BEGIN {t = 0} $2 > t {t = $2} END {print t}' "$work/usage.txt")

echo "raw bcrypt on $cores cores: $raw comparisons/s"
echo "sign-ins/s alone: $signins_alone ($(codes "$work/alone.txt")); / raw bcrypt: $(f "$signins_alone / $raw")"
echo "sign-ins/s during S1: $signins_under ($(codes "$work/both.txt")); / raw bcrypt: $(f "$signins_under / $raw")"
echo "S1 alone: $alone req/s, server CPU $s1_cores of $cores cores"
echo "S1 during the sign-ins: $under req/s; / alone: $(f "$under / $alone")"
echo "server CPU while both ran: lane $lane_cores cores, the rest $rest_cores cores"
echo "threads: $peak_threads at the peak of every load"
echo "other processes on the server's cores: $others_alone cores during S1 alone, $others_both while both ran"
