"""The engine's search rebuilt in Python over the stand-in worker's passages,
so that many embeddings can be compared in one run without an engine each:
the same passages (the worker's own extraction), the same keyword ranking
(SQLite's FTS5 with the engine's table and match text, bm25 order), the same
vector ranking (dot products of the float32 values, summed here in float64,
so a near tie may order otherwise than in the engine) and the same fusion
(1 / (61 + rank) over the first 50 of each ranking, 20 hits; equal scores in
random orders, as the engine's random ids order them). bench/ranking.mjs
measures the engine itself: for the full recipe its vector figures are the
same, and its hybrid ones differ only where scores tie."""

import array
import glob
import json
import operator
import os
import random
import re
import sqlite3
import subprocess
import sys
import tempfile

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(REPO, "worker"))

from stand_in.protocol import extract  # noqa: E402

RRF_K = 60
LIST_DEPTH = 50
MAX_TOKENS = 24
MAX_HITS = 20
# The characters with Unicode's White_Space property, where the engine splits
# the query into words for the keyword ranking.
_SPACE = re.compile("[\t-\r \x85\xa0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000]+")


def passages(set_data, scratch):
    """[(title, text)] of every passage of the set's documents, in import order;
    None when this machine lacks a document."""
    folder = os.path.join(scratch, "documents")
    os.makedirs(folder, exist_ok=True)
    script = os.path.join(REPO, "bench", "lib", "ranking_documents.mjs")
    with tempfile.NamedTemporaryFile("w", suffix=".json", dir=scratch, delete=False) as handle:
        json.dump(set_data, handle)
    missing = subprocess.run(["node", script, handle.name, folder], capture_output=True, text=True, check=True).stdout
    if missing.strip():
        return None
    out = []
    for doc in set_data["documents"]:
        title = doc["title"]
        reply = extract({"path": os.path.join(folder, title), "directory": os.path.join(scratch, "evidence", title),
                         "title": title})
        out.extend((title, segment["text"]) for segment in reply["segments"])
    return out


def tuning_sets(paths):
    """(name, set, passages) of each question set at `paths` (every set when
    empty) that may be tuned on and whose documents this machine holds; says
    which are skipped and why."""
    paths = paths or [os.path.join(REPO, "bench", "ranking_questions.json")] + sorted(
        glob.glob(os.path.join(REPO, "bench", "ranking_sets", "*.json")))
    for path in paths:
        with open(path, encoding="utf-8") as handle:
            data = json.load(handle)
        name = os.path.relpath(path, REPO)
        if data.get("held_out"):
            print(f"\n{name}: held out, not measured")
            continue
        with tempfile.TemporaryDirectory(prefix="tavrinel-ranking-model-") as scratch:
            items = passages(data, scratch)
        if items is None:
            print(f"\n{name}: skipped (this machine lacks a document)")
            continue
        yield name, data, items


class KeywordIndex:
    def __init__(self, items):
        self.db = sqlite3.connect(":memory:")
        self.db.execute("CREATE VIRTUAL TABLE evidence_fts USING fts5(id UNINDEXED,text,tokenize='unicode61')")
        self.db.executemany("INSERT INTO evidence_fts(id,text) VALUES(?,?)", ((i, text) for i, (_, text) in enumerate(items)))

    @staticmethod
    def _match(query):
        words = [w for w in _SPACE.split(query) if w][:MAX_TOKENS]
        return " OR ".join('"' + w.replace('"', '""') + '"' for w in words) if words else None

    def ranking(self, query):
        match = self._match(query)
        if match is None:
            return []
        rows = self.db.execute("SELECT id FROM evidence_fts WHERE evidence_fts MATCH ? ORDER BY bm25(evidence_fts)", (match,))
        return [int(row[0]) for row in rows]

    def scores(self, query, count):
        """Each passage's bm25 value, negated so that higher is better; 0 where nothing matches."""
        values = [0.0] * count
        match = self._match(query)
        if match is not None:
            for i, value in self.db.execute("SELECT id, bm25(evidence_fts) FROM evidence_fts WHERE evidence_fts MATCH ?", (match,)):
                values[int(i)] = -value
        return values


def float32(values):
    """The values as the engine stores them."""
    return array.array("f", values)


def vector_ranking(query, vectors):
    scored = [(sum(map(operator.mul, query, vector)), i) for i, vector in enumerate(vectors)]
    scored.sort(key=lambda entry: -entry[0])  # stable: equal scores keep the candidates' order
    return [i for _, i in scored]


def tie_orders(count, how_many=8):
    """Random orders of the passages: the engine orders equal fused scores by
    their ids, which are random, so the model averages over several orders."""
    orders = []
    for seed in range(how_many):
        order = list(range(count))
        random.Random(seed).shuffle(order)
        orders.append(order)
    return orders


def fused(vector_ids, keyword_ids, tie_order):
    scores = {}
    for ranking in (vector_ids, keyword_ids):
        for rank, i in enumerate(ranking[:LIST_DEPTH]):
            scores[i] = scores.get(i, 0.0) + 1.0 / ((rank + RRF_K) + 1)
    return [i for i, _ in sorted(scores.items(), key=lambda kv: (-kv[1], tie_order[kv[0]]))]


def title_rank(ids, items, title):
    """The 1-based rank of `title` among the distinct titles of the first 20
    hits; 0 when none of them comes from it."""
    seen = []
    for i in ids[:MAX_HITS]:
        if items[i][0] not in seen:
            seen.append(items[i][0])
    return seen.index(title) + 1 if title in seen else 0
