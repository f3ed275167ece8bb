#!/usr/bin/env bash
# Load on GET /health of the UI listener with keep-alive (wrk), plus the idle
# engine's resident memory and its start-up time (process start to the
# start-up line). Targets: >= 20,000 requests/s, <= 30 MiB, <= 200 ms.
set -euo pipefail
BUILD=${1:-build}
cd "$(dirname "$0")/.."
source bench/lib/engine.sh
command -v wrk >/dev/null || { echo "http_health: wrk is not installed (apt-get install wrk)"; exit 1; }

bench_workdir

start_ns=$(date +%s%N)
start_engine http_health --ui-port 0 --mcp-port 0
end_ns=$(date +%s%N)
startup_ms=$(( (end_ns - start_ns) / 1000000 ))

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
