#!/usr/bin/env bash
# POST /api/search end to end on a running engine over 100,000 synthetic items
# (search_bench --fill), with the query worker warm (the fixture worker answers
# "query" at once), once the engine holds its in-memory search copy: medians of
# interleaved hybrid and keyword-only requests, timed by curl. Target: hybrid
# <= 50 ms. SEARCH_HTTP_ITEMS changes the size.
set -euo pipefail
BUILD=${1:-build}
cd "$(dirname "$0")/.."
source bench/lib/engine.sh
find_filler search_http
ITEMS=${SEARCH_HTTP_ITEMS:-100000}
ROUNDS=${SEARCH_HTTP_ROUNDS:-31}

bench_workdir

fill_start=$(date +%s)
"$FILL" --fill "$DATA" "$ITEMS"
fill_s=$(( $(date +%s) - fill_start ))

# Free ports, so that /health can be polled from the moment the process starts.
read -r UI_PORT MCP_PORT <<<"$(/usr/bin/python3 -c 'import socket
s = [socket.socket() for _ in range(2)]
for x in s: x.bind(("127.0.0.1", 0))
print(*(x.getsockname()[1] for x in s))')"
start_ns=$(date +%s%N)
NO_COLOR=1 "$BIN" --data-dir "$DATA" --python /usr/bin/python3 --worker tests/fixtures/service_worker.py \
  --ui-port "$UI_PORT" --mcp-port "$MCP_PORT" >"$LOG" 2>&1 &
PID=$!
# The first 200 on GET /health, over a bash socket (no process start per try),
# while the engine reads its search copy in the background.
while true; do
  kill -0 "$PID" 2>/dev/null || { echo "search_http: engine exited"; cat "$LOG"; exit 1; }
  if exec 3<>"/dev/tcp/127.0.0.1/$UI_PORT" 2>/dev/null; then
    printf 'GET /health HTTP/1.1\r\nHost: 127.0.0.1:%s\r\nConnection: close\r\n\r\n' "$UI_PORT" >&3
    read -r status <&3 || status=
    exec 3<&-
    case "$status" in *" 200 "*) break ;; esac
  fi
done 2>/dev/null
health_ms=$(( ($(date +%s%N) - start_ns) / 1000000 ))
PORT=$UI_PORT
TOKEN=$(cat "$DATA/connection-token")
URL="http://127.0.0.1:$PORT/api/search"

# Seconds one POST took, by curl's clock.
post() {
  curl -sS -o "$WORK/answer.json" -w '%{http_code} %{time_total}' -H "Authorization: Bearer $TOKEN" \
    -H 'Content-Type: application/json' --data "$1" "$URL"
}
HYBRID='{"query":"baro keso tilo","limit":12}'
KEYWORD='{"query":"baro keso tilo","limit":12,"keyword_only":true}'

# The first search starts the query worker (and, when the copy is still being
# built, is answered by the SQL search).
read -r code first_s <<<"$(post "$HYBRID")"
[ "$code" = 200 ] || { echo "search_http: HTTP $code: $(cat "$WORK/answer.json")"; exit 1; }

# The copy is in place once the engine's anonymous memory holds every vector.
want_kib=$(( ITEMS * 3072 / 1024 ))
deadline=$(( $(date +%s) + 300 ))
until [ "$(awk '/^RssAnon/ {print $2}' "/proc/$PID/status")" -ge "$want_kib" ]; do
  [ "$(date +%s)" -lt "$deadline" ] || { echo "search_http: the copy was not built within 300 s"; exit 1; }
  sleep 0.1
done
copy_s=$(awk -v n="$(date +%s%N)" -v s="$start_ns" 'BEGIN { printf "%.1f", (n - s) / 1e9 }')
post "$HYBRID" >/dev/null

hybrid=()
keyword=()
for _ in $(seq "$ROUNDS"); do
  read -r code s <<<"$(post "$HYBRID")"
  [ "$code" = 200 ] || { echo "search_http: HTTP $code"; exit 1; }
  hybrid+=("$s")
  read -r code s <<<"$(post "$KEYWORD")"
  [ "$code" = 200 ] || { echo "search_http: HTTP $code"; exit 1; }
  keyword+=("$s")
done
median_ms() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { printf "%.1f", v[int((NR + 1) / 2)] * 1000 }'; }
rss_mib=$(awk '/^VmRSS/ {printf "%.0f", $2 / 1024}' "/proc/$PID/status")
anon_mib=$(awk '/^RssAnon/ {printf "%.0f", $2 / 1024}' "/proc/$PID/status")
h=$(median_ms "${hybrid[@]}")

echo "search_http: POST /api/search over $ITEMS items (filled in ${fill_s} s), warm fixture worker, $ROUNDS rounds"
printf '  hybrid       %s ms median (target <= 50 ms: %s)\n' "$h" \
  "$(awk -v h="$h" 'BEGIN { print (h <= 50 ? "meets target" : "MISSES target") }')"
printf '  keyword-only %s ms median\n' "$(median_ms "${keyword[@]}")"
printf '  first search (starts the worker) %.0f ms; copy in place %s s after start; first 200 on /health %d ms after start\n' \
  "$(awk -v s="$first_s" 'BEGIN { print s * 1000 }')" "$copy_s" "$health_ms"
printf '  engine memory: RSS %s MiB, of it anonymous %s MiB (machine load: %s)\n' "$rss_mib" "$anon_mib" \
  "$(cut -d' ' -f1-3 /proc/loadavg)"
