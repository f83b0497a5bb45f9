#!/usr/bin/env bash
# Median time of a failed sign-in for a login that exists and for one that
# does not: they must be alike, so that timing does not tell which logins
# exist. COUNT attempts each, the throttle out of the way.
source "$(dirname "$0")/production.sh"
count="${COUNT:-40}"
start_production LOGIN_MAX_FAILURES=1000000
trap stop_production EXIT
# The first sign-in creates the store; then one user with a bcrypt hash (cost 10).
curl -sk -o /dev/null -d '{"login":"x","password":"y"}' "https://localhost:$port/Login"
sqlite3 "$work/data/users.db" "INSERT INTO users (login, role, password_hash) VALUES ('existing', 'CLIENT',
  '\$2a\$10\$abcdefghijklmnopqrstuuUPHqxSCJDY9Pz1spI48NucJpoxdW09i');"
for login in existing unknown; do
  for _ in $(seq "$count"); do
    curl -sk -o /dev/null -w '%{time_total}\n' -d "{\"login\":\"$login\",\"password\":\"wrong\"}" \
      "https://localhost:$port/Login"
  done | sort -n | awk -v l="$login" '{a[NR]=$1*1000} END{printf "%-8s login: median %.1f ms (min %.1f, max %.1f) over %d attempts\n", l, a[int((NR+1)/2)], a[1], a[NR], NR}'
done
