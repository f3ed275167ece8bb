#!/usr/bin/env bash
# Runs every benchmark; each prints its own figures.
set -uo pipefail
BUILD=${1:-build}
cd "$(dirname "$0")/.."
# sqlite-vec's loadable extension (from its npm package, into the build folder):
# search_bench runs its brute-force KNN over the same vectors for comparison.
VEC_DIR="$BUILD/bench/sqlite-vec"
if [ -z "${SQLITE_VEC_PATH:-}" ]; then
  [ -f "$VEC_DIR/node_modules/sqlite-vec-linux-x64/vec0.so" ] ||
    npm install --silent --no-audit --no-fund --no-save --prefix "$VEC_DIR" sqlite-vec@0.1.9 >/dev/null 2>&1 ||
    echo "run.sh: could not install sqlite-vec; search_bench runs without it"
  vec=$(find "$VEC_DIR/node_modules" -name 'vec0.so' 2>/dev/null | head -n 1)
  [ -n "$vec" ] && export SQLITE_VEC_PATH="${vec%.so}"
fi
for exe in "$BUILD"/bench/*_bench; do
  [ -x "$exe" ] && "$exe"
done
for script in bench/*.sh; do
  [ "$(basename "$script")" = run.sh ] && continue
  bash "$script" "$BUILD"
done
