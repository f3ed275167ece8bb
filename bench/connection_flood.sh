#!/usr/bin/env bash
# GET /health while one local client floods the UI listener: 5,000 slow
# connections (a header that never ends, one more line every 2 s), then 20,000
# connection attempts in a row. Target: /health well under a second throughout
# (the listener keeps a bounded number of connections, displacing the idle
# ones first). FLOOD_SLOW and FLOOD_ATTEMPTS change the counts.
set -euo pipefail
BUILD=${1:-build}
cd "$(dirname "$0")/.."
source bench/lib/engine.sh

bench_workdir
start_engine connection_flood --worker tests/fixtures/service_worker.py --ui-port 0 --mcp-port 0
echo "connection_flood: GET /health during floods (descriptor limit $(awk '/Max open files/ {print $4}' "/proc/$PID/limits"); machine load: $(cut -d' ' -f1-3 /proc/loadavg))"
node bench/lib/flood.mjs "$PORT" "$PID"
