#!/usr/bin/env bash
# testssl.sh against production mode on a certificate of its own (a P-256
# leaf from a throw-away authority that testssl.sh is told to trust). Writes the full report to OUT (default bench/testssl-report.txt)
# and prints the count of findings per severity and every HIGH or CRITICAL one.
source "$(dirname "$0")/production.sh"
out="${OUT:-$root/bench/testssl-report.txt}"
start_production
trap stop_production EXIT
json="$work/testssl.json"
testssl --quiet --color 0 --warnings batch --ip 127.0.0.1 --add-ca "$work/certs/ca.crt" --jsonfile "$json" "localhost:$port" > "$out" 2>&1 || true
python3 - "$json" <<'PY'
import collections, json, sys
findings = json.load(open(sys.argv[1]))
count = collections.Counter(f["severity"] for f in findings)
print("findings by severity:", ", ".join(f"{k} {count[k]}" for k in ("CRITICAL", "HIGH", "MEDIUM", "LOW", "WARN", "INFO", "OK") if count[k]))
for f in findings:
    if f["severity"] in ("CRITICAL", "HIGH"):
        print(f'{f["severity"]}: {f["id"]}: {f["finding"]}')
PY
