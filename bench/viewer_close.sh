#!/usr/bin/env bash
# How long closing the evidence viewer hides the page, in headless Chromium
# (bench/viewer_close.mjs).
set -euo pipefail
cd "$(dirname "$0")/.."
node bench/viewer_close.mjs "${1:-build}"
