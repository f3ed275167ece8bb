#!/usr/bin/env bash
# Speech and video work of the stand-in worker: recogniser speed and accuracy,
# where transcript segments begin on LibriVox recordings, seconds per minute of
# video, what specks read as text become (bench/speech_bench.py), text on
# slides and frames and what striped noise becomes (bench/speech_ocr.py), and
# the words heard across the 30 s cuts and in noise (bench/speech_recall.py).
# Needs Debian's Python with its bindings.
# SPEECH_BASELINE=<git ref> also measures that commit's worker, side by side.
set -euo pipefail
cd "$(dirname "$0")/.."
PYTHON=${TAVRINEL_PYTHON:-/usr/bin/python3}
if ! "$PYTHON" -c 'import pocketsphinx' 2>/dev/null || ! command -v espeak-ng >/dev/null; then
  echo "speech: skipped (needs python3-pocketsphinx under $PYTHON and espeak-ng)"
  exit 0
fi
"$PYTHON" bench/speech_bench.py
"$PYTHON" bench/speech_ocr.py
recall=()
if [ -n "${SPEECH_BASELINE:-}" ]; then
  baseline=$(mktemp -d)
  trap 'rm -rf "$baseline"' EXIT
  git archive "$SPEECH_BASELINE" worker | tar -x -C "$baseline"
  echo "speech: baseline $SPEECH_BASELINE ($(git rev-parse --short "$SPEECH_BASELINE"))"
  "$PYTHON" bench/speech_bench.py --worker "$baseline/worker"
  "$PYTHON" bench/speech_ocr.py --worker "$baseline/worker"
  recall=(--baseline "$baseline/worker")
fi
# Words heard across the 30 s cuts and in steady noise, against whole-clip decoding.
"$PYTHON" bench/speech_recall.py "${recall[@]}"
