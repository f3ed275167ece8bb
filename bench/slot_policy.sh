#!/usr/bin/env bash
# What the connection slots cost on GET /health: wrk with 4 threads and 64
# connections for 10 s, once with keep-alive and once with a new connection per
# request ("Connection: close"); every accept takes a slot, and every request
# tells its connection's slot three times what it waits for.
# SLOT_POLICY_BINS="label=path ..." compares several builds in turns
# (SLOT_POLICY_ROUNDS rounds, 3 by default); the current build alone otherwise.
set -euo pipefail
BUILD=${1:-build}
cd "$(dirname "$0")/.."
source bench/lib/engine.sh
command -v wrk >/dev/null || { echo "slot_policy: wrk is not installed (apt-get install wrk)"; exit 1; }

BINS=${SLOT_POLICY_BINS:-"current=$BIN"}
ROUNDS=${SLOT_POLICY_ROUNDS:-3}
DURATION=${WRK_DURATION:-10s}

rps() { wrk -t4 -c64 -d"$DURATION" "$@" | awk '/Requests\/sec/ {print int($2)}'; }

echo "slot_policy: GET /health requests/s, wrk -t4 -c64 -d$DURATION (machine load: $(cut -d' ' -f1-3 /proc/loadavg))"
for round in $(seq "$ROUNDS"); do
  for entry in $BINS; do
    label=${entry%%=*}
    BIN=${entry#*=}
    bench_workdir
    start_engine slot_policy --ui-port 0 --mcp-port 0
    url="http://127.0.0.1:$PORT/health"
    keep=$(rps "$url")
    close=$(rps -H "Connection: close" "$url")
    printf '  round %d %-10s keep-alive %7d   new connection per request %7d\n' "$round" "$label" "$keep" "$close"
    kill -9 "$PID" 2>/dev/null; wait "$PID" 2>/dev/null || true
    PID=
    rm -rf "$WORK"
  done
done
echo "  (machine load after: $(cut -d' ' -f1-3 /proc/loadavg))"
