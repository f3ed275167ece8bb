#!/usr/bin/env bash
# Runs every fuzz target (or those named in FUZZ_TARGETS) for a bounded time.
# Each grows a working corpus under <build>/corpus/<target>, starting from the
# committed seeds; an input that breaks a target is kept under <build>/artifacts
# and makes the run fail. Worth keeping: copy a new input that found a fault
# into tests/fuzz/corpus/<target> once the fault is mended.
set -uo pipefail
BUILD=${1:-build/fuzz}
SECONDS_EACH=${2:-30}
cd "$(dirname "$0")/../.."
mkdir -p "$BUILD/artifacts"
failed=()
for exe in "$BUILD"/fuzz_*; do
  [ -x "$exe" ] || continue
  target=$(basename "$exe")
  name=${target#fuzz_}
  if [ -n "${FUZZ_TARGETS:-}" ] && [[ " $FUZZ_TARGETS " != *" $name "* ]]; then continue; fi
  mkdir -p "$BUILD/corpus/$name"
  echo "fuzz: $name for ${SECONDS_EACH}s"
  if ! "$exe" -max_total_time="$SECONDS_EACH" -print_final_stats=1 \
      -artifact_prefix="$BUILD/artifacts/$name-" \
      "$BUILD/corpus/$name" "tests/fuzz/corpus/$name" > "$BUILD/$name.log" 2>&1; then
    failed+=("$name")
    tail -n 30 "$BUILD/$name.log"
  else
    grep -E '^(stat::number_of_executed_units|stat::new_units_added)' "$BUILD/$name.log" | sed "s/^/  /"
  fi
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: failed: ${failed[*]} (inputs in $BUILD/artifacts)" >&2
  exit 1
fi
