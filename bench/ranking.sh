#!/usr/bin/env bash
# Ranking on real documents of this machine: the frozen question set of
# bench/ranking_questions.json, hybrid and keyword-only (bench/ranking.mjs).
set -euo pipefail
cd "$(dirname "$0")/.."
node bench/ranking.mjs "${1:-build}"
