#!/usr/bin/env bash
# Installs everything the engine needs to build, run and be tested on Debian 12.
# Safe to run again: it only installs what is missing.
set -euo pipefail
cd "$(dirname "$0")/.."

APT_PACKAGES=(
  g++ cmake make pkg-config git
  libboost1.81-dev libboost-url1.81-dev
  libsqlite3-dev sqlite3 nlohmann-json3-dev libssl-dev libcurl4-openssl-dev
  libgtest-dev libbenchmark-dev
  python3
  poppler-utils tesseract-ocr tesseract-ocr-eng ffmpeg
  pocketsphinx-en-us python3-pocketsphinx
  python3-snowballstemmer python3-stemmer
  chromium wrk curl
)

# Only the tests need these: espeak-ng speaks the sentences the recogniser is
# tested on; clang builds the fuzz targets, whose libFuzzer runtime clang only
# recommends, so it is named too.
APT_TEST_PACKAGES=(espeak-ng clang libclang-rt-dev)
if [ "${1:-}" = "--test" ]; then APT_PACKAGES+=("${APT_TEST_PACKAGES[@]}"); fi
# Only the benchmarks need these: read speech with reference transcripts for
# the speech benchmark, and Xapian's Python bindings, the BM25 search library
# the keyword ranking is compared with on natural text.
if [ "${1:-}" = "--bench" ]; then APT_PACKAGES+=(pocketsphinx-testdata python3-xapian); fi
# Only remaking the embedding's word table (worker/data/make_word_table.py)
# needs these: the English texts it counts words in, and WordNet's related words.
if [ "${1:-}" = "--data" ]; then APT_PACKAGES+=(wordnet-base manpages manpages-dev); fi

apt_install() {
  local sudo=""
  if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
  echo "setup: installing $*"
  $sudo apt-get update -q
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "$@"
}

missing=()
for pkg in "${APT_PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$pkg")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then apt_install "${missing[@]}"; fi

# Debian's bindings exist for Debian's Python only; the worker runs without them.
if ! /usr/bin/python3 -c 'import pocketsphinx' >/dev/null 2>&1; then
  echo "setup: warning: /usr/bin/python3 cannot import pocketsphinx, so audio will not be transcribed" >&2
fi

# Node packages for the black-box, browser and MCP peer tests, pinned by the lock file.
if [ "${1:-}" = "--test" ] && [ -f package.json ]; then
  # A fresh Debian 12 has neither Node.js nor npm; its own packages (Node 18)
  # run the suites. A Node.js installed some other way is kept as it is (its
  # own npm included), so only what is missing is asked for. Debian's Node
  # trusts the system's certificates, which npm needs to reach its registry.
  node_missing=()
  command -v node >/dev/null 2>&1 || node_missing+=(nodejs)
  command -v npm >/dev/null 2>&1 || node_missing+=(npm)
  if [ ${#node_missing[@]} -gt 0 ]; then apt_install "${node_missing[@]}" ca-certificates; fi
  if ! command -v npm >/dev/null 2>&1; then
    echo "setup: npm is required for the tests" >&2
    exit 1
  fi
  if [ ! -d node_modules ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
    npm ci --no-audit --no-fund --loglevel=error
  fi
fi
