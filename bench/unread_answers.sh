#!/usr/bin/env bash
# GET /health while 4,200 connections that never read hold the UI listener
# (each asks for /brand.png twice with a 2 KB receive buffer; the listener
# keeps 4,096), with the engine's resident memory before, during and after
# (bench/lib/hold.mjs). Two answers may still fit the kernel's buffers of a
# connection while the machine's socket memory lasts: UNREAD_REPEATS=16 asks
# for more than one connection's buffers take. UNREAD_COUNT changes the count;
# UNREAD_BINS="label=path ..." runs several builds in turn; the current build
# alone otherwise.
set -euo pipefail
BUILD=${1:-build}
cd "$(dirname "$0")/.."
source bench/lib/engine.sh
BINS=${UNREAD_BINS:-"current=$BIN"}
COUNT=${UNREAD_COUNT:-4200}
REPEATS=${UNREAD_REPEATS:-2}

echo "unread_answers: GET /health while $COUNT connections asking for /brand.png $REPEATS times read nothing (descriptor limit $(ulimit -n); machine load: $(cut -d' ' -f1-3 /proc/loadavg))"
for entry in $BINS; do
  label=${entry%%=*}
  BIN=${entry#*=}
  bench_workdir
  start_engine unread_answers --worker tests/fixtures/service_worker.py --ui-port 0 --mcp-port 0
  sleep 0.5
  echo "  $label:"
  node bench/lib/hold.mjs "$PORT" "$PID" "$COUNT" "$REPEATS"
  kill -9 "$PID" 2>/dev/null; wait "$PID" 2>/dev/null || true
  PID=
  rm -rf "$WORK"
done
echo "  (machine load after: $(cut -d' ' -f1-3 /proc/loadavg))"
