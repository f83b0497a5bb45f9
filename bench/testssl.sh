#!/usr/bin/env bash
# testssl.sh against production mode on a certificate of its own (a P-256
# leaf from a throw-away authority that testssl.sh is told to trust). Writes
# the full report to OUT (default bench/testssl-report.txt) and a summary to
# SUMMARY (default bench/testssl-summary.txt): the count of findings per
# severity, every HIGH or CRITICAL one, the protocols, the cipher order of
# TLS 1.2 and 1.3 and the vulnerability checks.
source "$(dirname "$0")/production.sh"
out="${OUT:-$root/bench/testssl-report.txt}"
summary="${SUMMARY:-$root/bench/testssl-summary.txt}"
start_production
trap stop_production EXIT
json="$work/testssl.json"
testssl --quiet --color 0 --warnings batch --ip 127.0.0.1 --add-ca "$work/certs/ca.crt" --jsonfile "$json" "localhost:$port" > "$out" 2>&1 || true
{
echo "testssl.sh $(dpkg-query -W -f='${Version}' testssl.sh 2>/dev/null) against tessera $(git -C "$root" describe --always --dirty 2>/dev/null), production mode on its own certificate"
python3 - "$json" <<'PY'
import collections, json, sys
findings = json.load(open(sys.argv[1]))
count = collections.Counter(f["severity"] for f in findings)
print("findings by severity:", ", ".join(f"{k} {count[k]}" for k in ("CRITICAL", "HIGH", "MEDIUM", "LOW", "WARN", "INFO", "OK") if count[k]))
for f in findings:
    if f["severity"] in ("CRITICAL", "HIGH"):
        print(f'{f["severity"]}: {f["id"]}: {f["finding"]}')
PY
echo
sed -n '/Testing protocols/,/Testing cipher categories/p' "$out" | grep -E "SSL|TLS"
sed -n '/Cipher order/,/Testing server defaults/p' "$out" | grep -v "Testing server defaults"
sed -n '/Testing vulnerabilities/,/Testing [0-9]* ciphers/p' "$out" | grep -vE "^ *Testing|^$"
} | tee "$summary"
