#!/usr/bin/env python3
"""What each ingredient of the stand-in embedding brings: the ranking question
sets scored with the full recipe, with one ingredient changed at a time, and
with the embedding of an earlier commit (bench/lib/ranking_model.py rebuilds
the engine's search in Python, so one run compares them all; hybrid figures
are the mean over 8 random orders of exactly tied fused scores). Sets marked
"held_out" are skipped: they are not for tuning.

Usage: /usr/bin/python3 bench/embedding_ablation.py [set.json ...] [--before COMMIT]
"""

import argparse
import dataclasses
import glob
import json
import os
import subprocess
import sys
import tempfile
import types

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))

from ranking_model import (REPO, KeywordIndex, float32, fused, passages, tie_orders,  # noqa: E402
                           title_rank, vector_ranking)
from stand_in.embedding import RECIPE, embed  # noqa: E402

VARIANTS = {
    "full recipe": {},
    "no IDF (every word alike, stop words kept)": {"idf_power": 0.0, "stop_idf": 0.0},
    "full IDF on each side (a shared word weighs idf squared)": {"idf_power": 1.0},
    "stop words kept": {"stop_idf": 0.0},
    "raw counts instead of 1 + log tf": {"damped": False},
    "no stemming (words as written)": {"stemmed": False},
    "no related words": {"related": 0.0},
    "no trigrams": {"trigrams": 0.0},
    "no spelling correction": {"corrected": 0.0},
}


def older_embedding(commit):
    """The embed() of worker/stand_in/embedding.py at `commit`, a file of the
    standard library only before this recipe."""
    source = subprocess.run(["git", "-C", REPO, "show", f"{commit}:worker/stand_in/embedding.py"],
                            capture_output=True, text=True, check=True).stdout
    module = types.ModuleType("older_embedding")
    exec(compile(source, f"{commit}:embedding.py", "exec"), module.__dict__)
    return module.embed


def scores(ranks):
    n = len(ranks)
    return (sum(r == 1 for r in ranks) / n, sum(1 / r for r in ranks if r) / n, sum(0 < r <= 5 for r in ranks) / n)


def evaluate(items, index, questions, embedding):
    vectors = [float32(embedding(text)) for _, text in items]
    orders = tie_orders(len(items))
    vector, keyword, hybrid = [], [], [[] for _ in orders]
    for q in questions:
        by_vector = vector_ranking(float32(embedding(q["question"])), vectors)
        by_words = index.ranking(q["question"])
        vector.append(title_rank(by_vector, items, q["source"]))
        keyword.append(title_rank(by_words, items, q["source"]))
        for ranks, order in zip(hybrid, orders):
            ranks.append(title_rank(fused(by_vector, by_words, order), items, q["source"]))
    mean = [sum(values) / len(hybrid) for values in zip(*(scores(ranks) for ranks in hybrid))]
    return scores(vector), tuple(mean), scores(keyword)


def cell(figures):
    return "%.3f / %.3f / %.3f" % figures


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("sets", nargs="*")
    parser.add_argument("--before", default="7db7dc6", help="the commit whose embedding is the before row")
    args = parser.parse_args()
    paths = args.sets or [os.path.join(REPO, "bench", "ranking_questions.json")] + sorted(
        glob.glob(os.path.join(REPO, "bench", "ranking_sets", "*.json")))
    embeddings = {f"before ({args.before})": older_embedding(args.before)}
    for name, fields in VARIANTS.items():
        recipe = dataclasses.replace(RECIPE, **fields)
        embeddings[name] = lambda text, recipe=recipe: embed(text, recipe)
    for path in paths:
        with open(path, encoding="utf-8") as handle:
            data = json.load(handle)
        name = os.path.relpath(path, REPO)
        if data.get("held_out"):
            print(f"\n{name}: held out, not measured")
            continue
        with tempfile.TemporaryDirectory(prefix="tavrinel-ablation-") as scratch:
            items = passages(data, scratch)
        if items is None:
            print(f"\n{name}: skipped (this machine lacks a document)")
            continue
        index = KeywordIndex(items)
        print(f"\n{name}: {len(data['documents'])} documents, {len(items)} passages, "
              f"{len(data['questions'])} questions; P@1 / MRR / hit@5")
        print("| embedding | vector alone | hybrid | keyword-only |\n|---|---|---|---|")
        for label, embedding in embeddings.items():
            vector, hybrid, keyword = evaluate(items, index, data["questions"], embedding)
            print(f"| {label} | {cell(vector)} | {cell(hybrid)} | {cell(keyword)} |", flush=True)


if __name__ == "__main__":
    main()
