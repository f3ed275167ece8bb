#!/usr/bin/env bash
# One 1 GiB upload with curl to POST /api/upload of a running engine: end-to-end
# throughput (curl's upload size over its total time, answer included) and the
# engine's peak resident memory (VmHWM) during it, beside `openssl dgst -sha256`
# of the same bytes (the engine hashes every byte it stores). Targets: >= 400
# MB/s and peak RSS <= 64 MiB (the file is streamed to disk, never held in
# memory). UPLOAD_BINS="label=path ..." runs several builds in turn on the same
# file; the current build alone otherwise.
set -euo pipefail
BUILD=${1:-build}
cd "$(dirname "$0")/.."
source bench/lib/engine.sh
SIZE_MIB=${UPLOAD_MIB:-1024}
BINS=${UPLOAD_BINS:-"current=$BIN"}

# BENCH_TMP=/dev/shm measures the engine without the disk.
TMP_ROOT=${BENCH_TMP:-/tmp}
FILE_DIR=$(mktemp -d -p "$TMP_ROOT")
trap 'rm -rf "$FILE_DIR"' EXIT
# CPU seconds the engine has used so far (user + system).
cpu_seconds() { awk -v hz="$(getconf CLK_TCK)" '{ printf "%.2f", ($14 + $15) / hz }' "/proc/$PID/stat"; }

# Random bytes: zero-filled data would be stored as holes and flatter the figure.
head -c $((SIZE_MIB * 1024 * 1024)) /dev/urandom >"$FILE_DIR/upload.bin"
echo "upload: POST /api/upload of ${SIZE_MIB} MiB (random bytes) with curl -F (machine load: $(cut -d' ' -f1-3 /proc/loadavg))"
dgst_start=$(date +%s.%N)
openssl dgst -sha256 "$FILE_DIR/upload.bin" >/dev/null
dgst_end=$(date +%s.%N)
printf '  openssl dgst -sha256 of the same file: %s MB/s\n' \
  "$(awk -v b=$((SIZE_MIB * 1024 * 1024)) -v s="$dgst_start" -v e="$dgst_end" 'BEGIN { printf "%.0f", b / (e - s) / 1e6 }')"

for entry in $BINS; do
  pick_build "$entry"
  bench_workdir "$TMP_ROOT"
  trap 'bench_cleanup; rm -rf "$FILE_DIR"' EXIT
  # The fixture worker answers the ingestion that follows without any model.
  start_engine upload --worker tests/fixtures/service_worker.py --ui-port 0 --mcp-port 0
  before_kib=$(awk '/^VmHWM/ {print $2}' "/proc/$PID/status")
  cpu_before=$(cpu_seconds)

  stats=$(curl -sS -o "$WORK/answer.json" -w '%{http_code} %{size_upload} %{time_total}' \
    -H "Authorization: Bearer $TOKEN" -F "file=@$FILE_DIR/upload.bin;filename=bench.bin.txt" \
    "http://127.0.0.1:$PORT/api/upload")
  peak_kib=$(awk '/^VmHWM/ {print $2}' "/proc/$PID/status")
  cpu_after=$(cpu_seconds)
  read -r code bytes seconds <<<"$stats"
  [ "$code" = 200 ] || { echo "upload: HTTP $code: $(cat "$WORK/answer.json")"; exit 1; }

  stored=$(find "$DATA/sources" -name 'source.txt' -printf '%s\n' | head -n 1)
  mbps=$(awk -v b="$bytes" -v s="$seconds" 'BEGIN { printf "%.0f", b / s / 1e6 }')
  echo "  $LABEL:"
  echo "    answer     $(cat "$WORK/answer.json")"
  echo "    stored     ${stored:-?} bytes"
  printf '    throughput %s MB/s (%s bytes in %s s; target >= 400 MB/s)\n' "$mbps" "$bytes" "$seconds"
  printf '    engine CPU %s s for the upload (machine load: %s)\n' \
    "$(awk -v a="$cpu_before" -v b="$cpu_after" 'BEGIN { printf "%.2f", b - a }')" "$(cut -d' ' -f1-3 /proc/loadavg)"
  printf '    peak RSS   %s MiB during the upload (%s MiB before; target <= 64 MiB)\n' \
    "$(awk -v k="$peak_kib" 'BEGIN { printf "%.1f", k / 1024 }')" "$(awk -v k="$before_kib" 'BEGIN { printf "%.1f", k / 1024 }')"
  stop_engine
done
