#!/usr/bin/env bash
# One 1 GiB download with curl from GET /api/sources/{id}/media without a Range
# header: end-to-end throughput (curl's download size over its total time) and
# the engine's peak resident memory (VmHWM) during it. The answer is the whole
# file, streamed from disk in 256 KiB pieces, so memory must stay flat.
set -euo pipefail
BUILD=${1:-build}
cd "$(dirname "$0")/.."
source bench/lib/engine.sh
SIZE_MIB=${DOWNLOAD_MIB:-1024}

# BENCH_TMP=/dev/shm measures the engine without the disk.
bench_workdir "${BENCH_TMP:-/tmp}"

start_engine download --worker tests/fixtures/service_worker.py --ui-port 0 --mcp-port 0
API="http://127.0.0.1:$PORT/api"

# A small text source made ready, then its stored file replaced by random bytes
# (zeros would be holes that read back without touching the disk).
printf 'Download benchmark source.\n' >"$WORK/seed.txt"
ID=$(curl -sS -H "Authorization: Bearer $TOKEN" -F "file=@$WORK/seed.txt;filename=seed.txt" "$API/upload" |
  sed -n 's/.*"source_id":"\([^"]*\)".*/\1/p')
for _ in $(seq 1 500); do
  curl -sS -H "Authorization: Bearer $TOKEN" "$API/sources" | grep -q '"status":"ready"' && break
  sleep 0.02
done
STORED="$DATA/sources/$ID/source.txt"
head -c $((SIZE_MIB * 1024 * 1024)) /dev/urandom >"$STORED"
before_kib=$(awk '/^VmHWM/ {print $2}' "/proc/$PID/status")

stats=$(curl -sS -o /dev/null -w '%{http_code} %{size_download} %{time_total}' \
  -H "Authorization: Bearer $TOKEN" "$API/sources/$ID/media")
peak_kib=$(awk '/^VmHWM/ {print $2}' "/proc/$PID/status")
read -r code bytes seconds <<<"$stats"
[ "$code" = 200 ] || { echo "download: HTTP $code"; exit 1; }
[ "$bytes" = $((SIZE_MIB * 1024 * 1024)) ] || { echo "download: got $bytes bytes"; exit 1; }

mbps=$(awk -v b="$bytes" -v s="$seconds" 'BEGIN { printf "%.0f", b / s / 1e6 }')
echo "download: GET /api/sources/{id}/media of ${SIZE_MIB} MiB (random bytes, page cache warm) with curl"
printf '  throughput %s MB/s (%s bytes in %s s; machine load: %s)\n' "$mbps" "$bytes" "$seconds" \
  "$(cut -d' ' -f1-3 /proc/loadavg)"
printf '  peak RSS   %s MiB during the download (%s MiB before)\n' \
  "$(awk -v k="$peak_kib" 'BEGIN { printf "%.1f", k / 1024 }')" "$(awk -v k="$before_kib" 'BEGIN { printf "%.1f", k / 1024 }')"
