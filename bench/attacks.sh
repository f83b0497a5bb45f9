#!/usr/bin/env bash
# Runs the attack suites (tests/e2e/hostile*_test.cpp) and prints what they
# measured beside their assertions: the probe client's latency during each
# attack, and the server's memory, threads and descriptors under it.
# Build first (scripts/build); FILTER narrows the attacks (a gtest filter).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
suite="$root/build/tests/e2e/e2e_hostile_server_test"
[ -x "$suite" ] || { echo "build first: $suite is missing" >&2; exit 1; }
"$suite" --gtest_filter="${FILTER:-*}" 2>&1 | grep -E '^\[ (probe|usage) |^\[  (FAILED|PASSED) ' || true
