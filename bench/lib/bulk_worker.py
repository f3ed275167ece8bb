#!/usr/bin/env python3
"""A stand-in model worker that answers every file with many items, for the
benchmarks that need commits of a realistic size without a model.

"extract": the stored file holds {"items": N, "seed": S}; the answer is N
"text" items of 12 words from the bench's 280-word vocabulary, each with a
unit vector of 768 values (four of them +-0.5, or sixteen +-0.25, at places
drawn from S: the length is exactly 1 in single precision and the vectors
differ).
Any other file gives 1,000 items drawn from the file's size.

"query": a unit vector drawn from the query's text.

The answer is written as text straight away: building 2,000 lists of 768
numbers and encoding them would take the worker longer than the engine takes
to commit them.
"""
import json
import random
import sys

DIM = 768
ONSETS = "b k d f g l m n p r s t v z".split()
VOWELS = "a e i o u".split()
CODAS = "n r s l".split()
WORDS = [o + v + c + "o" for o in ONSETS for v in VOWELS for c in CODAS]
# (non-zero values, each of them): both shapes have length exactly 1.
SHAPES = [(4, "0.5"), (16, "0.25")]


def vector_text(rng):
    count, value = SHAPES[rng.randrange(len(SHAPES))]
    places = rng.sample(range(DIM), count)
    values = ["0.0"] * DIM
    for p in places:
        values[p] = value if rng.random() < 0.5 else "-" + value
    return "[" + ",".join(values) + "]"


def extract(request):
    with open(request["path"], "rb") as f:
        head = f.read(1 << 16)
    try:
        script = json.loads(head.decode("utf-8"))
        items, seed = int(script["items"]), script["seed"]
    except (UnicodeDecodeError, ValueError, KeyError, TypeError):
        items, seed = 1000, len(head)
    rng = random.Random(seed)
    # A pool of vectors per file keeps the answer quick; the rows still differ in their words.
    pool = [vector_text(rng) for _ in range(64)]
    segments = []
    for _ in range(items):
        text = " ".join(rng.choice(WORDS) for _ in range(12))
        segments.append('{"kind":"text","text":"%s","page":%d,"vector":%s}' % (text, rng.randrange(300), rng.choice(pool)))
    return '{"ok":true,"result":{"segments":[' + ",".join(segments) + '],"coverage":{"items":%d}}}' % items


def query(request):
    return '{"ok":true,"result":{"vector":%s}}' % vector_text(random.Random(request.get("query", "")))


def main():
    for line in sys.stdin:
        request = json.loads(line)
        method = request.get("method")
        if method == "extract":
            reply = extract(request)
        elif method == "query":
            reply = query(request)
        else:
            reply = json.dumps({"ok": False, "error": "unknown method"})
        sys.stdout.write(reply + "\n")
        sys.stdout.flush()


if __name__ == "__main__":
    main()
