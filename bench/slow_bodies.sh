#!/usr/bin/env bash
# Request bodies that trickle in (bench/lib/slow_bodies.mjs): 400 uploads
# declaring 10,000,000 bytes, the multipart part's header sent, then one byte
# every 0.3 s; then 4,200 searches declaring 1,000 bytes, one byte every 0.3 s
# (more than the UI listener's 4,096 slots). Each for 10 s, within the bodies'
# 20 s of grace, with GET /health and a search timed meanwhile and the
# engine's resident memory before, during and after the clients close.
# SLOW_BINS="label=path ..." runs several builds in turn; the current build
# alone otherwise. SLOW_UPLOADS and SLOW_SEARCHES change the counts.
set -euo pipefail
BUILD=${1:-build}
cd "$(dirname "$0")/.."
source bench/lib/engine.sh
BINS=${SLOW_BINS:-"current=$BIN"}

echo "slow_bodies: bodies at one byte every 0.3 s (descriptor limit $(ulimit -n); machine load: $(cut -d' ' -f1-3 /proc/loadavg))"
for scenario in "upload ${SLOW_UPLOADS:-400}" "search ${SLOW_SEARCHES:-4200}"; do
  read -r kind count <<<"$scenario"
  for entry in $BINS; do
    pick_build "$entry"
    bench_workdir
    start_engine slow_bodies --worker tests/fixtures/service_worker.py --ui-port 0 --mcp-port 0
    sleep 0.5
    echo "  $LABEL, $count slow $kind bodies:"
    node bench/lib/slow_bodies.mjs "$PORT" "$PID" "$TOKEN" "$DATA" "$count" "$kind" 10000
    stop_engine
  done
done
echo "  (machine load after: $(cut -d' ' -f1-3 /proc/loadavg))"
