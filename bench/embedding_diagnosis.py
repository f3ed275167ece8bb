#!/usr/bin/env python3
"""Why hybrid search loses questions that keyword-only search answers, as seen
in bench/lib/ranking_model.py's rebuild of the engine's search: for every
question of a set where hybrid search (over `--seeds` hashes and 8 orders of
tied scores) ranks the answering document first less often than the keyword
ranking does, or where both miss it, the winning passage and the answer's best
passage with their ranks in both rankings, their length in words, and what
their cosines with the question are made of (seed 0, the embedding's own
hash): the question's stems found in the passage, related stems, trigrams,
and what hashed collisions add. Then, per set, how many questions hybrid
search loses and wins against keyword-only search per hash and order, and how
the lost ones look. Sets marked "held_out" are skipped.

Usage: /usr/bin/python3 bench/embedding_diagnosis.py [set.json ...] [--seeds N]
"""

import argparse
import collections
import dataclasses
import functools
import math
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))

from ranking_model import (LIST_DEPTH, RRF_K, KeywordIndex, float32, fused, tie_orders, title_rank,  # noqa: E402
                           tuning_sets, vector_ranking)
from stand_in.embedding import RECIPE, embed, features  # noqa: E402
from stand_in.words import runs, stem  # noqa: E402


def cosine(a, b):
    return sum(w * b.get(f, 0.0) for f, w in a.items()) / (
        math.sqrt(sum(w * w for w in a.values())) * math.sqrt(sum(w * w for w in b.values())) or 1.0)


def makeup(question, text):
    """The unhashed cosine's parts: the question's own stems found in the
    passage, its related stems and its trigrams, and the five largest terms."""
    q, p = features(question), features(text)
    norm = math.sqrt(sum(w * w for w in q.values())) * math.sqrt(sum(w * w for w in p.values()))
    own = {"w:" + stem(run) for run, spaced in runs(question) if spaced}
    parts, terms = collections.Counter(), collections.Counter()
    for feature, weight in q.items():
        if feature in p:
            share = weight * p[feature] / norm
            kind = "trigrams" if feature.startswith("3:") else "stems" if feature in own or feature.startswith("c:") else "related"
            parts[kind] += share
            terms[feature] = share
    top = ", ".join(f"{feature[2:]} {share:.3f}" for feature, share in terms.most_common(5))
    return sum(parts.values()), parts, top


def fused_score(i, by_vector, by_words):
    score = 0.0
    for ranking in (by_vector, by_words):
        if i in ranking[:LIST_DEPTH]:
            score += 1.0 / ((ranking.index(i) + RRF_K) + 1)
    return score


def diagnose(items, questions, index, seeds):
    by_words = [index.ranking(q["question"]) for q in questions]
    orders = tie_orders(len(items))
    weights = [features(text) for _, text in items]
    unhashed = functools.lru_cache(maxsize=None)(lambda n, i: cosine(features(questions[n]["question"]), weights[i]))
    firsts = collections.Counter()  # question -> hybrid firsts over hashes and orders
    kinds = collections.Counter()
    shown = {}  # question -> (winner, answer, vector ranking) for seed 0
    for seed in range(seeds):
        recipe = dataclasses.replace(RECIPE, seed=seed)
        vectors = [float32(embed(text, recipe)) for _, text in items]
        for n, q in enumerate(questions):
            by_vector = vector_ranking(float32(embed(q["question"], recipe)), vectors)
            keyword_first = title_rank(by_words[n], items, q["source"]) == 1
            for order in orders:
                hybrid = fused(by_vector, by_words[n], order)
                first = items[hybrid[0]][0] == q["source"]
                firsts[n] += first
                answer = next((i for i in hybrid if items[i][0] == q["source"]), None)
                # Seed 0's first order in which hybrid search misses, if any.
                if seed == 0 and (n not in shown or (not first and items[shown[n][0]][0] == q["source"])):
                    shown[n] = (hybrid[0], answer, by_vector)
                if keyword_first and first:
                    continue
                if not keyword_first:
                    kinds["won"] += first
                    continue
                win = hybrid[0]
                kinds["lost"] += 1
                kinds["of them: exact ties"] += fused_score(win, by_vector, by_words[n]) == fused_score(answer, by_vector, by_words[n])
                kinds["of them: winner first by vector"] += by_vector[0] == win
                kinds["of them: winner the shorter passage"] += len(items[win][1].split()) < len(items[answer][1].split())
                kinds["of them: hashing reversed the two"] += (
                    unhashed(n, answer) > unhashed(n, win) and by_vector.index(win) < by_vector.index(answer))
    runs_count = seeds * len(orders)
    for n, q in enumerate(questions):
        keyword = title_rank(by_words[n], items, q["source"])
        share = firsts[n] / runs_count
        if share == 1.0:
            continue
        win, answer, by_vector = shown[n]
        print(f"\n{q.get('type', '')} {q['source']}: {q['question']}\n  keyword rank {keyword or '-'}; hybrid first in {share:.2f}")
        for label, i in (("winner", win), ("answer", answer)):
            if i is None or (label == "answer" and i == win):
                continue
            total, parts, top = makeup(q["question"], items[i][1])
            keyword_at = by_words[n].index(i) if i in by_words[n] else "-"
            hashed = sum(a * b for a, b in zip(float32(embed(q["question"])), float32(embed(items[i][1]))))
            print(f"  {label} {items[i][0]} #{i}: keyword {keyword_at}, vector {by_vector.index(i)}, "
                  f"{len(items[i][1].split())} words; cosine {hashed:.3f} = stems {parts['stems']:.3f} + related "
                  f"{parts['related']:.3f} + trigrams {parts['trigrams']:.3f} + collisions {hashed - total:+.3f} ({top})")
    print("\nper hash and order, against keyword-only: " +
          ", ".join(f"{kind} {kinds[kind] / runs_count:.2f}" for kind in ["lost"] + sorted(k for k in kinds if k.startswith("of")) + ["won"]))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("sets", nargs="*")
    parser.add_argument("--seeds", type=int, default=8)
    args = parser.parse_args()
    for name, data, items in tuning_sets(args.sets):
        print(f"\n{name}: {len(items)} passages, {len(data['questions'])} questions, {args.seeds} hashes")
        diagnose(items, data["questions"], KeywordIndex(items), args.seeds)


if __name__ == "__main__":
    main()
