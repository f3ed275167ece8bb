#!/usr/bin/env bash
# Runs every benchmark; each prints its own figures.
set -uo pipefail
BUILD=${1:-build}
cd "$(dirname "$0")/.."
for exe in "$BUILD"/bench/*_bench; do
  [ -x "$exe" ] && "$exe"
done
for script in bench/*.sh; do
  [ "$(basename "$script")" = run.sh ] && continue
  bash "$script" "$BUILD"
done
