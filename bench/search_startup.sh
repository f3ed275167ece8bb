#!/usr/bin/env bash
# Start-up of a Release engine on a large collection (search_bench --fill,
# 100,000 items; SEARCH_STARTUP_ITEMS changes it, SEARCH_STARTUP_DATA names a
# data directory filled before with that many): 8 searches sent the moment
# /health first answers, while /health and GET /api/sources are timed every
# 50 ms. Prints the timeline from process start: first 200 on /health, vectors
# read (the engine's anonymous memory holds every vector; the keyword index's
# rowids are read after them), copy read and installed (a probe search whose
# answer needs no work beyond the copy: keyword-only, a word no item has, a
# source no one has, sent before the 8), first and last of the 8 searches
# answered; and the slowest /health and /api/sources meanwhile, the first
# /api/sources (a cold cache) apart. Targets at 1M: each search within 1 s of
# the copy being read; /health under 50 ms and /api/sources under 200 ms
# throughout.
set -euo pipefail
BUILD=${1:-build}
cd "$(dirname "$0")/.."
source bench/lib/engine.sh
find_filler search_startup
ITEMS=${SEARCH_STARTUP_ITEMS:-100000}
SEARCHES=8

bench_workdir "${BENCH_TMP:-/tmp}"
if [ -n "${SEARCH_STARTUP_DATA:-}" ]; then
  # A collection filled before (search_bench --fill DIR ITEMS), used in place.
  DATA=$SEARCH_STARTUP_DATA
else
  "$FILL" --fill "$DATA" "$ITEMS"
fi

read -r UI_PORT MCP_PORT <<<"$(/usr/bin/python3 -c 'import socket
s = [socket.socket() for _ in range(2)]
for x in s: x.bind(("127.0.0.1", 0))
print(*(x.getsockname()[1] for x in s))')"
now_ms() { echo $(( $(date +%s%N) / 1000000 )); }
start=$(now_ms)
NO_COLOR=1 "$BIN" --data-dir "$DATA" --python /usr/bin/python3 --worker tests/fixtures/service_worker.py \
  --ui-port "$UI_PORT" --mcp-port "$MCP_PORT" >"$LOG" 2>&1 &
PID=$!
until curl -s -o /dev/null "http://127.0.0.1:$UI_PORT/health" 2>/dev/null; do
  kill -0 "$PID" 2>/dev/null || { echo "search_startup: engine exited"; cat "$LOG"; exit 1; }
  sleep 0.005
done
health_at=$(( $(now_ms) - start ))
TOKEN=$(cat "$DATA/connection-token")
URL="http://127.0.0.1:$UI_PORT"

# Answered at: milliseconds since start, written once the answer is in.
search() {
  curl -sS -o "$WORK/answer-$1.json" -H "Authorization: Bearer $TOKEN" -H 'Content-Type: application/json' \
    --max-time 600 --data "$2" "$URL/api/search"
  echo $(( $(now_ms) - start )) >"$WORK/at-$1"
}
search probe '{"query":"zzzzqqq","keyword_only":true,"source_id":"no-such-source"}' &
pids=($!)
words=("baro keso tilo" "lino" "kuso pelo" "fero" "dalo mino" "sano" "tilo baro" "gero rulo")
for i in $(seq 0 $((SEARCHES - 1))); do
  if [ $((i % 2)) = 0 ]; then body="{\"query\":\"${words[$i]}\",\"limit\":12}"; else
    body="{\"query\":\"${words[$i]}\",\"limit\":12,\"keyword_only\":true}"; fi
  search "$i" "$body" &
  pids+=($!)
done

# The slowest answers of the two quick routes until the last search is in.
slowest_health=0
slowest_sources=0
first_sources=
read_at=
want_kib=$(( ITEMS * 3072 / 1024 ))
while [ "$(ls "$WORK"/at-* 2>/dev/null | wc -l)" -lt $((SEARCHES + 1)) ]; do
  kill -0 "$PID" 2>/dev/null || { echo "search_startup: engine exited"; cat "$LOG"; exit 1; }
  if [ -z "$read_at" ] && [ "$(awk '/^RssAnon/ {print $2}' "/proc/$PID/status")" -ge "$want_kib" ]; then
    read_at=$(( $(now_ms) - start ))
  fi
  h=$(curl -s -o /dev/null -w '%{time_total}' "$URL/health")
  s=$(curl -s -o /dev/null -w '%{time_total}' -H "Authorization: Bearer $TOKEN" "$URL/api/sources")
  slowest_health=$(awk -v a="$slowest_health" -v b="$h" 'BEGIN { print (b * 1000 > a ? b * 1000 : a) }')
  if [ -z "$first_sources" ]; then
    first_sources=$(awk -v b="$s" 'BEGIN { print b * 1000 }')
  else
    slowest_sources=$(awk -v a="$slowest_sources" -v b="$s" 'BEGIN { print (b * 1000 > a ? b * 1000 : a) }')
  fi
  sleep 0.05
done
wait "${pids[@]}"
grep -q '"matches"' "$WORK/answer-0.json" || { echo "search_startup: $(cat "$WORK/answer-0.json")"; exit 1; }
answered=$(cat "$WORK"/at-[0-9]* | sort -n)
first=$(head -n 1 <<<"$answered")
last=$(tail -n 1 <<<"$answered")

echo "search_startup: $ITEMS items, $SEARCHES searches sent at start (machine load: $(cut -d' ' -f1-3 /proc/loadavg))"
installed=$(cat "$WORK/at-probe")
printf '  from process start: /health %d ms, vectors read %s ms, copy read and installed %d ms, first search %d ms, last search %d ms\n' \
  "$health_at" "${read_at:-?}" "$installed" "$first" "$last"
printf '  last search answered %d ms after the copy was installed (target at 1M <= 1000 ms), %s ms after its vectors were read\n' \
  $((last - installed)) "$([ -n "$read_at" ] && echo $((last - read_at)) || echo '?')"
printf '  slowest meanwhile: /health %.1f ms (target < 50), /api/sources %.1f ms after the first, which took %.1f ms (target < 200)\n' \
  "$slowest_health" "$slowest_sources" "${first_sources:-0}"
