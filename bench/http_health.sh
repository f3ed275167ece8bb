#!/usr/bin/env bash
# Load on GET /health of the UI listener with keep-alive (wrk), plus the idle
# engine's resident memory and its start-up time (process start to the
# start-up line). Targets: >= 20,000 requests/s, <= 30 MiB, <= 200 ms.
set -euo pipefail
BUILD=${1:-build}
cd "$(dirname "$0")/.."
BIN=${TAVRINEL_BIN:-}
if [ -z "$BIN" ]; then
  if [ -x "$BUILD/bench/tavrinel" ]; then BIN="$BUILD/bench/tavrinel"; else BIN="$BUILD/tavrinel"; fi
fi
command -v wrk >/dev/null || { echo "http_health: wrk is not installed (apt-get install wrk)"; exit 1; }

DATA=$(mktemp -d)
LOG="$DATA.log"
cleanup() { [ -n "${PID:-}" ] && kill -9 "$PID" 2>/dev/null; rm -rf "$DATA" "$LOG"; }
trap cleanup EXIT

start_ns=$(date +%s%N)
NO_COLOR=1 "$BIN" --data-dir "$DATA" --python /usr/bin/python3 --ui-port 0 --mcp-port 0 >"$LOG" 2>&1 &
PID=$!
until grep -q 'Tavrinel UI' "$LOG" 2>/dev/null; do
  kill -0 "$PID" 2>/dev/null || { echo "http_health: engine exited"; cat "$LOG"; exit 1; }
  sleep 0.002
done
end_ns=$(date +%s%N)
startup_ms=$(( (end_ns - start_ns) / 1000000 ))
PORT=$(sed -n 's/.*Tavrinel UI http:\/\/127\.0\.0\.1:\([0-9]*\).*/\1/p' "$LOG")

sleep 0.5
rss_kib=$(awk '/^VmRSS/ {print $2}' "/proc/$PID/status")

THREADS=${WRK_THREADS:-4}
CONNECTIONS=${WRK_CONNECTIONS:-64}
DURATION=${WRK_DURATION:-10s}
out=$(wrk -t"$THREADS" -c"$CONNECTIONS" -d"$DURATION" "http://127.0.0.1:$PORT/health")
rps=$(echo "$out" | awk '/Requests\/sec/ {print int($2)}')
non2xx=$(echo "$out" | awk '/Non-2xx/ {print $NF}')

echo "http_health: GET /health, wrk -t$THREADS -c$CONNECTIONS -d$DURATION, keep-alive"
echo "$out" | sed 's/^/  /'
printf '  requests/s %s (target >= 20000)%s\n' "$rps" "${non2xx:+, non-2xx $non2xx}"
printf '  idle RSS   %d KiB = %s MiB (target <= 30 MiB)\n' "$rss_kib" "$(awk -v k="$rss_kib" 'BEGIN { printf "%.1f", k / 1024 }')"
printf '  start-up   %d ms (target <= 200 ms)\n' "$startup_ms"
