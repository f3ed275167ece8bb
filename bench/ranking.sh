#!/usr/bin/env bash
# Ranking on real documents of this machine: the frozen question sets of
# bench/ranking_questions.json and bench/ranking_sets/ (the held-out one only
# with --held-out), the embedding before and after, hybrid, keyword-only and
# the vector ranking alone (bench/ranking.mjs); then what each ingredient of
# the embedding brings (bench/embedding_ablation.py), how hybrid search loses to
# keyword search (bench/embedding_diagnosis.py) and what it costs
# (bench/embedding_cost.py).
set -euo pipefail
cd "$(dirname "$0")/.."
node bench/ranking.mjs "${1:-build}" "${@:2}"
/usr/bin/python3 bench/embedding_ablation.py
/usr/bin/python3 bench/embedding_diagnosis.py
/usr/bin/python3 bench/embedding_cost.py
