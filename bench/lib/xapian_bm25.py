"""Xapian's BM25 top 50 over the passages of a collection, beside the engine.

Usage: xapian_bm25.py DATA_DIR QUESTIONS ROUNDS

Indexes the keyword table of DATA_DIR/tavrinel.sqlite (every row's text) into
DATA_DIR/xapian once, with words cut and folded about as FTS5's unicode61 cuts
them (letters and digits, lower case, diacritics removed), then asks each
question of the JSON array QUESTIONS as an OR of its words under BM25 with
FTS5's constants (k1 1.2, b 0.75) for the first 50, ROUNDS times in turn, and
prints one line per question: its median in ms and the matches Xapian
estimates. Needs Debian's python3-xapian (scripts/setup.sh --bench).
"""
import json
import os
import re
import sqlite3
import sys
import time
import unicodedata

import xapian

WORD = re.compile(r"[^\W_]+")


def words(text):
    folded = unicodedata.normalize("NFKD", text.lower())
    folded = "".join(c for c in folded if not unicodedata.combining(c))
    return WORD.findall(folded)


def build(data_dir, path):
    db = xapian.WritableDatabase(path + ".tmp", xapian.DB_CREATE_OR_OVERWRITE)
    conn = sqlite3.connect(os.path.join(data_dir, "tavrinel.sqlite"))
    for rowid, text in conn.execute("SELECT rowid, text FROM evidence_fts"):
        doc = xapian.Document()
        for w in words(text or ""):
            if len(w) < 240:  # Xapian's term length limit
                doc.add_term(w)
        doc.set_data(str(rowid))
        db.add_document(doc)
    db.commit()
    db.close()
    os.rename(path + ".tmp", path)


def main():
    data_dir, questions_file, rounds = sys.argv[1], sys.argv[2], int(sys.argv[3])
    path = os.path.join(data_dir, "xapian")
    if not os.path.isdir(path):
        started = time.monotonic()
        build(data_dir, path)
        print(f"xapian: indexed in {time.monotonic() - started:.0f} s", file=sys.stderr)
    db = xapian.Database(path)
    questions = json.load(open(questions_file))
    enquire = xapian.Enquire(db)
    enquire.set_weighting_scheme(xapian.BM25Weight(1.2, 0, 1, 0.75, 0))
    times = [[] for _ in questions]
    estimated = [0] * len(questions)
    for _ in range(rounds):
        for i, q in enumerate(questions):
            started = time.perf_counter()
            enquire.set_query(xapian.Query(xapian.Query.OP_OR, words(q)))
            mset = enquire.get_mset(0, 50)
            ids = [m.docid for m in mset]
            times[i].append((time.perf_counter() - started) * 1000)
            estimated[i] = mset.get_matches_estimated()
            del ids
    for i, t in enumerate(times):
        t.sort()
        print(f"{i} {t[len(t) // 2]:.2f} {estimated[i]}")


if __name__ == "__main__":
    main()
