#!/usr/bin/env bash
# Speech recogniser of the stand-in worker: speed and word accuracy on espeak-ng
# sentences (bench/speech_bench.py). Needs Debian's Python with its bindings.
set -euo pipefail
cd "$(dirname "$0")/.."
PYTHON=${TAVRINEL_PYTHON:-/usr/bin/python3}
if ! "$PYTHON" -c 'import pocketsphinx' 2>/dev/null || ! command -v espeak-ng >/dev/null; then
  echo "speech: skipped (needs python3-pocketsphinx under $PYTHON and espeak-ng)"
  exit 0
fi
exec "$PYTHON" bench/speech_bench.py
