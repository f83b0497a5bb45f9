#!/usr/bin/env bash
# Several instances on one PostgreSQL against one instance on SQLite, over HTTPS with h2load:
#   1. listing 10,000 users through the administration API (one instance of each store);
#   2. sign-ins per second: 1 instance on SQLite, then 2 instances on one PostgreSQL, the load
#      split evenly between them (bcrypt at cost 10 dominates, so this shows how sign-ins scale out).
# Each instance is pinned to CORES cores (default 2). PostgreSQL runs from a scratch directory on a
# Unix socket only (as "nobody" when run as root), and is removed afterwards.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bin="${TESSERA_BIN:-$root/build/tessera}"
cores="${CORES:-2}"
clients="${CLIENTS:-16}"
logins="${LOGIN_REQUESTS:-400}"
lists="${LIST_REQUESTS:-100}"
hash='$2a$10$abcdefghijklmnopqrstuuUPHqxSCJDY9Pz1spI48NucJpoxdW09i'  # bcrypt of "admin-pass"
pgbin="$(ls -d /usr/lib/postgresql/*/bin | sort -V | tail -1)"

scratch="$(mktemp -d /tmp/tessera-instances-XXXXXX)"
pids=()
as_pg=()
if [[ $(id -u) -eq 0 ]]; then
  chown nobody:nogroup "$scratch"
  as_pg=(setpriv --reuid=nobody --regid=nogroup --clear-groups --)
fi
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  "${as_pg[@]}" "$pgbin/pg_ctl" -D "$scratch/pg" -m immediate -w stop >/dev/null 2>&1 || true
  rm -rf "$scratch"
}
trap cleanup EXIT

"${as_pg[@]}" "$pgbin/initdb" -D "$scratch/pg" -U postgres --auth=trust -E UTF8 --no-instructions >/dev/null
"${as_pg[@]}" "$pgbin/pg_ctl" -D "$scratch/pg" -l "$scratch/pg.log" -w \
  -o "-k $scratch -c listen_addresses= -c max_connections=200" start >/dev/null
psql() { "$pgbin/psql" -X -q -At -v ON_ERROR_STOP=1 -h "$scratch" -U postgres "$@"; }
psql -d postgres -c "CREATE DATABASE bench"
url="postgresql:///bench?host=$scratch&user=postgres"

# start NAME CPUS [env...]: a debug-mode instance in its own directory; sets $port_NAME.
next_cpu=0
start() {
  local name=$1 dir="$scratch/$1"
  shift
  mkdir -p "$dir/configs" "$dir/data" "$dir/dev_certificates"
  cp -r "$root/web" "$dir/web"
  echo '[]' > "$dir/configs/users.json"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=localhost \
    -keyout "$dir/dev_certificates/localhost.key" -out "$dir/dev_certificates/localhost.crt" 2>/dev/null
  local cpus="$next_cpu-$((next_cpu + cores - 1))" p
  next_cpu=$((next_cpu + cores))
  for _ in $(seq 20); do
    p=$((20000 + RANDOM % 20000))
    (cd "$dir" && exec env HOSTNAME=localhost ADMIN_ROLE=ADMIN "$@" taskset -c "$cpus" "$bin" -debug -https_port "$p" \
      >"$dir/stdout.txt" 2>"$dir/stderr.txt") &
    local pid=$!
    for _ in $(seq 100); do
      if curl -sk -o /dev/null "https://localhost:$p/api/"; then
        pids+=("$pid")
        printf -v "port_$name" %s "$p"
        return 0
      fi
      kill -0 "$pid" 2>/dev/null || break  # the port was taken: another one
      sleep 0.1
    done
    kill "$pid" 2>/dev/null || true
  done
  echo "instance $name did not start" >&2
  cat "$dir/stderr.txt" >&2
  return 1
}

seed_sql() {
  echo "BEGIN;"
  echo "INSERT INTO users (login, role, is_admin, password_hash, id_o_auth, display_name, name, surname, password) VALUES ('admin', 'ADMIN', false, '$hash', '', '', '', '', '');"
  for i in $(seq 1 9999); do
    echo "INSERT INTO users (login, role, is_admin, password_hash, id_o_auth, display_name, name, surname, password) VALUES ('user$i', 'CLIENT', false, '$hash', 'oauth-$i', 'User $i', 'Name$i', 'Surname$i', '');"
  done
  echo "COMMIT;"
}

session() {  # session PORT: sets $cookie and $xsrf for the administrator
  cookie="$(curl -sk -D - -o /dev/null -d '{"login":"admin","password":"admin-pass"}' "https://localhost:$1/Login" |
    sed -n 's/^[Ss]et-[Cc]ookie: \(auth_token=[^;]*\).*/\1/p')"
  xsrf="$(curl -sk -H "Cookie: $cookie" "https://localhost:$1/api/common/WhoAmI" | sed 's/.*"xsrftoken":"\([^"]*\)".*/\1/')"
}

list() {  # list PORT
  session "$1"
  echo "answer: $(curl -sk -H "Cookie: $cookie" -H "XSRF-TOKEN: $xsrf" "https://localhost:$1/api/admin/users/" | wc -c) bytes"
  h2load -n "$lists" -c 4 -m 1 -H "Cookie: $cookie" -H "XSRF-TOKEN: $xsrf" "https://localhost:$1/api/admin/users/" |
    grep -E 'finished in|requests:|status codes|time for request'
}

echo '{"login":"admin","password":"admin-pass"}' > "$scratch/login.json"
signins() {  # signins PORT...: the same total load split over the given instances; total sign-ins/s
  local n=$((logins / $#)) c=$((clients / $#)) outs=() start end ok=0
  start=$(date +%s.%N)
  for p in "$@"; do
    h2load -n "$n" -c "$c" -m 1 -d "$scratch/login.json" "https://localhost:$p/Login" > "$scratch/h2load-$p.txt" &
    outs+=($!)
  done
  for o in "${outs[@]}"; do wait "$o"; done
  end=$(date +%s.%N)
  for p in "$@"; do
    grep -E 'status codes' "$scratch/h2load-$p.txt"
    ok=$((ok + $(sed -n 's/^status codes: \([0-9]*\) 2xx.*/\1/p' "$scratch/h2load-$p.txt")))
  done
  echo "sign-ins: $ok in $(echo "$end - $start" | bc) s = $(echo "$ok / ($end - $start)" | bc) per second"
}

echo "== 1 instance on SQLite ($cores cores)"
start sqlite
curl -sk -o /dev/null -d '{"login":"x","password":"y"}' "https://localhost:$port_sqlite/Login"
seed_sql | sqlite3 "$scratch/sqlite/data/users.db"
echo "-- listing 10,000 users"
list "$port_sqlite"
echo "-- sign-ins"
signins "$port_sqlite"

echo "== 2 instances on one PostgreSQL ($cores cores each)"
start one DATABASE_URL="$url"
start two DATABASE_URL="$url"
seed_sql | psql -d bench
echo "-- listing 10,000 users (one instance)"
list "$port_one"
echo "-- sign-ins, split over both"
signins "$port_one" "$port_two"
echo "-- sign-ins, one of them alone"
signins "$port_one"
