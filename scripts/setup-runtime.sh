#!/bin/sh
# Runtime set-up run by the engine's "Set up local runtime" action, with its
# output appended to runtime-setup.log in the data directory.
#
# This is the stand-in used outside the macOS application bundle: the bundle's
# own script downloads a private Python runtime and the embedding model, which
# a checkout does not ship. Here it checks what the local worker needs on this
# machine and says what it found. It exits 0 exactly when the worker can run.
#
# Environment (set by the engine): TAVRINEL_DATA_DIR, TAVRINEL_BUNDLE_ROOT.
set -u

echo "runtime setup: started $(date -u +%Y-%m-%dT%H:%M:%SZ)"
echo "runtime setup: data directory ${TAVRINEL_DATA_DIR:-<unset>}"
echo "runtime setup: bundle ${TAVRINEL_BUNDLE_ROOT:-<unset>}"

status=0

python=""
for candidate in python3 /usr/bin/python3; do
  if command -v "$candidate" >/dev/null 2>&1; then
    python=$(command -v "$candidate")
    break
  fi
done
if [ -z "$python" ]; then
  echo "runtime setup: python3 was not found; install Python 3.9 or later" >&2
  status=1
elif "$python" -c 'import sys; sys.exit(0 if sys.version_info >= (3, 9) else 1)'; then
  echo "runtime setup: python $("$python" -c 'import platform; print(platform.python_version())') at $python"
else
  echo "runtime setup: $python is older than Python 3.9" >&2
  status=1
fi

worker="${TAVRINEL_BUNDLE_ROOT:-.}/worker/media_worker.py"
if [ -f "$worker" ]; then
  echo "runtime setup: worker script $worker"
else
  echo "runtime setup: no worker script at $worker" >&2
  status=1
fi

# The media tools are installed separately; report them without failing.
for tool in ffmpeg ffprobe pdftoppm tesseract; do
  if command -v "$tool" >/dev/null 2>&1; then
    echo "runtime setup: media tool $tool found"
  else
    echo "runtime setup: media tool $tool missing (install it with the system's package manager)"
  fi
done

if [ "$status" -eq 0 ]; then
  echo "runtime setup: finished"
else
  echo "runtime setup: could not finish" >&2
fi
exit "$status"
