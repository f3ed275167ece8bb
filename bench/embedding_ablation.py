#!/usr/bin/env python3
"""What each ingredient of the stand-in embedding brings, and what no embedding
of these features can bring: the ranking question sets scored with the full
recipe, with one ingredient changed at a time, and with the embedding of an
earlier commit (bench/lib/ranking_model.py rebuilds the engine's search in
Python, so one run compares them all).

The hash that spreads the features over the 768 buckets moves the figures by
as much as most ingredients do, so every recipe is scored with several hashes
(`--seeds`, seed 0 being the embedding's own) and shown as the mean, with the
lowest and highest hybrid P@1 in brackets; hybrid figures are also the mean
over 8 random orders of exactly tied fused scores. The second table replaces
the vector half of the search by rankings no 768 hashed values can give (the
same features without hashing, or mixed with the engine's own bm25), which
bounds what any embedding of them could reach. Sets marked "held_out" are
skipped: they are not for tuning.

Usage: /usr/bin/python3 bench/embedding_ablation.py [set.json ...] [--before COMMIT] [--seeds N] [--jobs N]
"""

import argparse
import dataclasses
import hashlib
import math
import multiprocessing
import os
import statistics
import subprocess
import sys
import types

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))

from ranking_model import (REPO, KeywordIndex, float32, fused, tie_orders, title_rank,  # noqa: E402
                           tuning_sets, vector_ranking)
from stand_in import embedding  # noqa: E402
from stand_in.embedding import RECIPE, embed, features  # noqa: E402
from stand_in.words import runs, stem  # noqa: E402

# One ingredient changed at a time (fields of stand_in.embedding.Recipe).
VARIANTS = {
    "full recipe": {},
    "no IDF (every word alike, stop words kept)": {"idf_power": 0.0, "stop_idf": 0.0},
    "full IDF on each side (a shared word weighs idf squared)": {"idf_power": 1.0},
    "idf power 0.4 on each side": {"idf_power": 0.4},
    "idf power 0.6 on each side": {"idf_power": 0.6},
    "stop words kept": {"stop_idf": 0.0},
    "stop words below idf 1.25 (fewer left out)": {"stop_idf": 1.25},
    "stop words below idf 2.0 (more left out)": {"stop_idf": 2.0},
    "raw counts instead of 1 + log tf": {"damped": False},
    "no stemming (words as written)": {"stemmed": False},
    "no related words": {"related": 0.0},
    "related words at 0.3": {"related": 0.3},
    "no trigrams": {"trigrams": 0.0},
    "trigrams at 0.2": {"trigrams": 0.2},
    "trigrams at 0.45": {"trigrams": 0.45},
    "no spelling correction": {"corrected": 0.0},
    "spelling correction at 0.6": {"corrected": 0.6},
    "only a text's 40 heaviest stems": {"kept_terms": 40},
    "only a text's 90 heaviest stems": {"kept_terms": 90},
    "related words and trigrams for a text's 10 heaviest stems only": {"expanded_terms": 10},
}

DIMENSIONS = embedding.DIMENSIONS


def _digest(feature, seed):
    digest = hashlib.blake2b(feature.encode("utf-8"), digest_size=8, salt=seed.to_bytes(16, "little")).digest()
    return int.from_bytes(digest[:4], "little"), (1.0 if digest[4] & 1 else -1.0)


def _unit(values):
    norm = math.sqrt(sum(v * v for v in values))
    return [v / norm for v in values] if norm else [1.0] + [0.0] * (DIMENSIONS - 1)


def trigram_range(buckets):
    """The full recipe's features with the trigrams in the first `buckets`
    buckets and the words in the others, so that neither collides with the other."""
    def embed_with(text, seed):
        values = [0.0] * DIMENSIONS
        for feature, weight in features(text).items():
            h, sign = _digest(feature, seed)
            values[h % buckets if feature.startswith("3:") else buckets + h % (DIMENSIONS - buckets)] += sign * weight
        return _unit(values)
    return embed_with


# A text shorter than this (its features' norm) keeps plain unit length: every
# question of the sets is shorter, so the queries carry nothing in the last bucket.
PIVOT_FROM, PIVOT_TO = 11.0, 80.0


def pivoted(power):
    """Length normalisation nearer bm25's within unit length: a longer text's
    hashed features (norm x) are divided by x ** power * PIVOT_TO ** (1 - power),
    not by x, and the rest of its unit length goes into the last bucket, which
    shorter texts (the queries) leave empty, so a passage's score is its cosine
    times (x / PIVOT_TO) ** (1 - power)."""
    def embed_with(text, seed):
        values = [0.0] * DIMENSIONS
        for feature, weight in features(text).items():
            h, sign = _digest(feature, seed)
            values[h % (DIMENSIONS - 1)] += sign * weight
        norm = math.sqrt(sum(v * v for v in values))
        if not PIVOT_FROM <= norm < PIVOT_TO:
            return _unit(values)
        divisor = norm ** power * PIVOT_TO ** (1 - power)
        values = [v / divisor for v in values]
        values[-1] = math.sqrt(max(0.0, 1.0 - (norm / divisor) ** 2))
        return values
    return embed_with


NORMALISED = {
    "trigrams in 192 buckets of their own": trigram_range(192),
    "trigrams in 320 buckets of their own": trigram_range(320),
    "pivoted length normalisation, power 0.5": pivoted(0.5),
    "pivoted length normalisation, power 0.25": pivoted(0.25),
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


# The set being measured, shared with the worker processes (set before they fork).
_SET = {}


def _ranks(vector_rankings):
    """The vector and hybrid scores of one vector ranking per question."""
    items, questions, by_words, orders = _SET["items"], _SET["questions"], _SET["by_words"], _SET["orders"]
    vector = [title_rank(ranking, items, q["source"]) for ranking, q in zip(vector_rankings, questions)]
    hybrid = [scores([title_rank(fused(ranking, words, order), items, q["source"])
                      for ranking, words, q in zip(vector_rankings, by_words, questions)]) for order in orders]
    return scores(vector), tuple(sum(values) / len(orders) for values in zip(*hybrid))


def _run(job):
    label, seed = job
    if label in _SET["embeddings"]:
        embedding_of = _SET["embeddings"][label]
    elif label in NORMALISED:
        embedding_of = lambda text: NORMALISED[label](text, seed)  # noqa: E731
    else:
        recipe = dataclasses.replace(RECIPE, seed=seed, **VARIANTS[label])
        embedding_of = lambda text: embed(text, recipe)  # noqa: E731
    vectors = [float32(embedding_of(text)) for _, text in _SET["items"]]
    return label, _ranks([vector_ranking(float32(embedding_of(q["question"])), vectors) for q in _SET["questions"]])


def _order(values):
    return sorted(range(len(values)), key=lambda i: -values[i])


def ceilings(items, questions, index):
    """label -> a ranking per question, for vector halves that are not embeddings."""
    weights = [features(text) for _, text in items]
    norms = [math.sqrt(sum(w * w for w in f.values())) or 1.0 for f in weights]
    cosines, bm25 = [], []
    for q in questions:
        query = features(q["question"])
        cosines.append([sum(w * f.get(t, 0.0) for t, w in query.items()) / n for f, n in zip(weights, norms)])
        bm25.append(index.scores(q["question"], len(items)))
    stems = KeywordIndex([(title, " ".join(stem(run) if spaced else run for run, spaced in runs(text)))
                          for title, text in items])
    out = {
        "the same features, not hashed": [_order(c) for c in cosines],
        "not hashed, length normalised by sqrt(norm)": [
            _order([c * math.sqrt(n) for c, n in zip(row, norms)]) for row in cosines],
        "bm25 over the stems (FTS5)": [
            stems.ranking(" ".join(stem(run) if spaced else run for run, spaced in runs(q["question"]))) for q in questions],
    }
    for share in (0.25, 0.5, 0.75, 1.0):
        name = "the keyword ranking itself" if share == 1.0 else f"not hashed, mixed with the engine's bm25 at {share}"
        out[name] = [_order([(1 - share) * c / (max(row) or 1.0) + share * b / (max(words) or 1.0)
                             for c, b in zip(row, words)]) for row, words in zip(cosines, bm25)]
    return out


def cell(figures):
    return "%.3f / %.3f / %.3f" % figures


def spread_cell(results):
    mean = tuple(statistics.mean(values) for values in zip(*results))
    low, high = min(r[0] for r in results), max(r[0] for r in results)
    return "%.3f (%.3f–%.3f) / %.3f / %.3f" % (mean[0], low, high, mean[1], mean[2])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("sets", nargs="*")
    parser.add_argument("--before", default="7db7dc6", help="the commit whose embedding is the before row")
    parser.add_argument("--seeds", type=int, default=8, help="hashes per recipe (seed 0 is the embedding's own)")
    parser.add_argument("--jobs", type=int, default=4)
    args = parser.parse_args()
    before = f"before ({args.before}, its own hash)"
    for name, data, items in tuning_sets(args.sets):
        index = KeywordIndex(items)
        questions = data["questions"]
        _SET.update(items=items, questions=questions, by_words=[index.ranking(q["question"]) for q in questions],
                    orders=tie_orders(len(items)), embeddings={before: older_embedding(args.before)})
        print(f"\n{name}: {len(data['documents'])} documents, {len(items)} passages, {len(questions)} questions; "
              f"P@1 / MRR / hit@5, the mean over {args.seeds} hashes (lowest–highest P@1)")
        print(f"keyword-only: {cell(scores([title_rank(r, items, q['source']) for r, q in zip(_SET['by_words'], questions)]))}")
        labels = list(VARIANTS) + list(NORMALISED)
        jobs = [(before, 0)] + [(label, seed) for label in labels for seed in range(args.seeds)]
        results = {}
        with multiprocessing.get_context("fork").Pool(args.jobs) as pool:
            for label, figures in pool.imap(_run, jobs):
                results.setdefault(label, []).append(figures)
        print("| embedding | vector alone | hybrid |\n|---|---|---|")
        for label in [before] + labels:
            print(f"| {label} | {spread_cell([v for v, _ in results[label]])} | {spread_cell([h for _, h in results[label]])} |")
        print("| vector half (not an embedding) | vector alone | hybrid |\n|---|---|---|")
        for label, rankings in ceilings(items, questions, index).items():
            vector, hybrid = _ranks(rankings)
            print(f"| {label} | {cell(vector)} | {cell(hybrid)} |", flush=True)


if __name__ == "__main__":
    main()
