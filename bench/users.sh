#!/usr/bin/env bash
# Users benchmarks over HTTPS with h2load:
#   1. WhoAmI with a sign-in cookie (requests/s; the sealed token is opened on every request);
#   2. sign-ins per second of one user (bcrypt at cost 10 dominates; compare with users_bcrypt_bench);
#   3. listing 10,000 users through the administration API (ms per request).
source "$(dirname "$0")/common.sh"
start_server ADMIN_ROLE=ADMIN
trap stop_server EXIT
base="https://localhost:$port"
hash='$2a$10$abcdefghijklmnopqrstuuUPHqxSCJDY9Pz1spI48NucJpoxdW09i'  # bcrypt of "admin-pass"
clients="${CLIENTS:-16}"

# The first sign-in attempt creates the store; then seed the administrator.
curl -sk -o /dev/null -d '{"login":"x","password":"y"}' "$base/Login"
sqlite3 "$work/data/users.db" "INSERT INTO users (login, role, is_admin, password_hash, id_o_auth, display_name, name, surname, password) VALUES ('admin', 'ADMIN', 0, '$hash', '', '', '', '', '');"
cookie="$(curl -sk -D - -o /dev/null -d '{"login":"admin","password":"admin-pass"}' "$base/Login" |
  sed -n 's/^[Ss]et-[Cc]ookie: \(auth_token=[^;]*\).*/\1/p')"
xsrf="$(curl -sk -H "Cookie: $cookie" "$base/api/common/WhoAmI" | sed 's/.*"xsrftoken":"\([^"]*\)".*/\1/')"

echo "== WhoAmI with a cookie"
h2load -n "${WHOAMI_REQUESTS:-100000}" -c "$clients" -m 10 -H "Cookie: $cookie" "$base/api/common/WhoAmI" |
  grep -E 'finished in|requests:|status codes|time for request'

echo "== sign-ins of one user"
body="$work/login.json"
echo '{"login":"admin","password":"admin-pass"}' > "$body"
h2load -n "${LOGIN_REQUESTS:-400}" -c "$clients" -m 1 -d "$body" "$base/Login" |
  grep -E 'finished in|requests:|status codes|time for request'

echo "== listing 10,000 users"
{
  echo "BEGIN;"
  for i in $(seq 1 9999); do
    echo "INSERT INTO users (login, role, is_admin, password_hash, id_o_auth, display_name, name, surname, password) VALUES ('user$i', 'CLIENT', 0, '$hash', 'oauth-$i', 'User $i', 'Name$i', 'Surname$i', '');"
  done
  echo "COMMIT;"
} | sqlite3 "$work/data/users.db"
size="$(curl -sk -H "Cookie: $cookie" -H "XSRF-TOKEN: $xsrf" "$base/api/admin/users/" | wc -c)"
echo "answer: $size bytes"
h2load -n "${LIST_REQUESTS:-200}" -c 4 -m 1 -H "Cookie: $cookie" -H "XSRF-TOKEN: $xsrf" "$base/api/admin/users/" |
  grep -E 'finished in|requests:|status codes|time for request'
