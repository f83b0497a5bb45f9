# Shared by the soak and chunked benchmarks: a production-mode server on a
# self-signed certificate of its own (TLS_CERT_FILE/TLS_KEY_FILE), in a scratch
# directory. Usage: source bench/production.sh; start_production [VAR=value...]; ...; stop_production
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
tools="$root/bench/soak_tools.py"

start_production() {
  make_work tessera-soak
  mkdir -p "$work/certs"
  head -c 1048576 /dev/urandom > "$work/web/big.bin"
  # A throw-away authority (certs/ca.crt) and a P-256 leaf for localhost signed by it.
  (cd "$work/certs" &&
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 365 -subj /CN=bench-ca \
        -keyout ca.key -out ca.crt &&
    openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=localhost \
        -keyout server.key -out server.csr &&
    printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n' > leaf.ext &&
    openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 365 -extfile leaf.ext \
        -out server.crt) >/dev/null 2>&1
  port="${PORT:-$((20000 + RANDOM % 20000))}"
  plain=$((port + 1))
  (cd "$work" && exec env HOSTNAME=localhost TLS_CERT_FILE=certs/server.crt TLS_KEY_FILE=certs/server.key "$@" \
      "$bin" -https_port "$port" -http_port "$plain" >"$work/stdout.txt" 2>"$work/stderr.txt") &
  server_pid=$!
  wait_started "https://localhost:$port/"
}

stop_production() {
  kill "$server_pid" 2>/dev/null || true
  wait "$server_pid" 2>/dev/null || true
  rm -rf "$work"
}

# "RSS MiB / threads / descriptors" of the server now.
usage_line() {
  python3 "$tools" usage "$server_pid" | awk '{printf "RSS %.1f MiB, %d threads, %d descriptors", $1/1024, $2, $3}'
}

# Peak of a sample file written by "soak_tools.py sample".
peak_line() {
  awk 'BEGIN{r=0;t=0;d=0} {if($1>r)r=$1; if($2>t)t=$2; if($3>d)d=$3} END{printf "RSS %.1f MiB, %d threads, %d descriptors", r/1024, t, d}' "$1"
}

# Median, 99th percentile and worst of a probe file, and its failures.
probe_line() {
  grep -v fail "$1" | sort -n | awk -v fails="$(grep -c fail "$1" || true)" \
    '{a[NR]=$1} END{if(NR==0){print "no answer, " fails " failed"; exit} p=int(NR*0.99); if(p<1)p=1; printf "%d probes: median %.0f ms, p99 %.0f ms, worst %.0f ms, %d failed", NR, a[int((NR+1)/2)], a[p], a[NR], fails}'
}
