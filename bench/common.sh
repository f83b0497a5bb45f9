# Shared by the benchmark scripts: a debug-mode server in a scratch directory.
# Usage: source bench/common.sh; start_server [extra env...]; ...; stop_server
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bin="${TESSERA_BIN:-$root/build/tessera}"

# A scratch directory the server runs in, with the web files and no users: $work.
make_work() {
  work="$(mktemp -d "/tmp/$1-XXXXXX")"
  mkdir -p "$work/configs" "$work/data"
  cp -r "$root/web" "$work/web"
  echo '[]' > "$work/configs/users.json"
}

# Waits up to 10 s for the server to answer at $1; when it does not, shows its
# standard error.
wait_started() {
  for _ in $(seq 100); do
    curl -sk -o /dev/null "$1" && return 0
    sleep 0.1
  done
  echo "server did not start" >&2
  cat "$work/stderr.txt" >&2
  return 1
}

start_server() {
  make_work tessera-bench
  mkdir -p "$work/dev_certificates"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=localhost \
      -keyout "$work/dev_certificates/localhost.key" -out "$work/dev_certificates/localhost.crt" 2>/dev/null
  port="${PORT:-$((20000 + RANDOM % 20000))}"
  # exec, so that the recorded pid is the server's own.
  (cd "$work" && exec env HOSTNAME=localhost "$@" "$bin" -debug -https_port "$port" >"$work/stdout.txt" 2>"$work/stderr.txt") &
  echo $! > "$work/pid"
  wait_started "https://localhost:$port/api/"
}

stop_server() {
  local pid
  pid="$(cat "$work/pid")"
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  rm -rf "$work"
}
