#!/usr/bin/env bash
# Store calls beside a large deletion and beside searches: on the bench's
# filler collection (search_bench --fill; 100,000 items in sources of 10,000,
# or STORE_WAIT_DATA names a collection filled before, such as 1M), once the
# search copy is in place (bench/lib/store_wait.mjs): a DELETE of one
# 10,000-item source with 10 source listings and 8 searches sent behind it;
# then 8 clients searching without pause while a listing is sent every 200 ms
# for STORE_WAIT_SECONDS (15); then, with them still going, a DELETE of another
# source. /health is timed every 20 ms throughout. Each run deletes two more
# sources of the collection. STORE_WAIT_BINS="label=path ..." runs several
# builds in turn on the same collection; the current build alone otherwise.
set -euo pipefail
BUILD=${1:-build}
cd "$(dirname "$0")/.."
source bench/lib/engine.sh
BINS=${STORE_WAIT_BINS:-"current=$BIN"}

bench_workdir "${BENCH_TMP:-/tmp}"
if [ -n "${STORE_WAIT_DATA:-}" ]; then
  DATA=$STORE_WAIT_DATA
else
  find_filler store_wait
  "$FILL" --fill "$DATA" "${STORE_WAIT_ITEMS:-100000}"
fi

echo "store_wait: DELETEs of 10,000 items and 8 clients searching beside listings and /health (machine load: $(cut -d' ' -f1-3 /proc/loadavg))"
for entry in $BINS; do
  label=${entry%%=*}
  BIN=${entry#*=}
  start_engine store_wait --worker tests/fixtures/service_worker.py --ui-port 0 --mcp-port 0
  URL="http://127.0.0.1:$PORT"
  # The copy is in place once a search that needs nothing else is answered.
  curl -sS -o /dev/null --max-time 900 -H "Authorization: Bearer $TOKEN" -H 'Content-Type: application/json' \
    --data '{"query":"zzzzqqq","keyword_only":true,"source_id":"no-such-source"}' "$URL/api/search"
  sources=$(curl -sS -H "Authorization: Bearer $TOKEN" "$URL/api/sources")
  read -r burst searched <<<"$(echo "$sources" | /usr/bin/python3 -c 'import json, sys
print(*[s["id"] for s in json.load(sys.stdin) if s["segments"] == 10000][:2])')"
  items=$(echo "$sources" | /usr/bin/python3 -c 'import json, sys; print(sum(s["segments"] for s in json.load(sys.stdin)))')
  echo "  $label ($items items, RSS $(awk '/^VmRSS/ {printf "%.0f", $2 / 1024}' "/proc/$PID/status") MiB):"
  node bench/lib/store_wait.mjs "$PORT" "$TOKEN" "$burst" "$searched" "${STORE_WAIT_SECONDS:-15}"
  kill -9 "$PID" 2>/dev/null; wait "$PID" 2>/dev/null || true
  PID=
done
echo "  (machine load after: $(cut -d' ' -f1-3 /proc/loadavg))"
