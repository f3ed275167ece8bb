#!/usr/bin/env python3
"""What the stand-in embedding costs, before (the embedding of an earlier
commit) and after, side by side: the time to embed one passage (the passages
of bench/ranking_questions.json's documents, cut as the worker cuts them;
the first pass fills the caches of stems and buckets, the later ones find
them filled), and the worker process's resident memory once started and
after it has extracted all of those documents (two worker processes, each
spoken to over its line protocol).

Usage: /usr/bin/python3 bench/embedding_cost.py [--before COMMIT]
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import tarfile
import io
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))

from embedding_ablation import older_embedding  # noqa: E402
from ranking_model import REPO, passages  # noqa: E402
from stand_in import embedding, words  # noqa: E402

ROUNDS = 5


def per_passage(function, texts):
    started = time.perf_counter()
    for text in texts:
        function(text)
    return (time.perf_counter() - started) / len(texts) * 1e3


def memory(pid):
    fields = {}
    with open(f"/proc/{pid}/status", encoding="ascii") as handle:
        for line in handle:
            name, _, value = line.partition(":")
            fields[name] = value.strip()
    return fields["VmRSS"], fields["VmHWM"]


def worker_memory(script, documents, scratch):
    child = subprocess.Popen(["/usr/bin/python3", "-u", script], stdin=subprocess.PIPE, stdout=subprocess.PIPE)

    def ask(request):
        child.stdin.write((json.dumps(request) + "\n").encode())
        child.stdin.flush()
        reply = json.loads(child.stdout.readline())
        if not reply.get("ok"):
            raise RuntimeError(reply.get("error"))

    try:
        ask({"method": "query", "query": "warm"})
        started = memory(child.pid)
        for i, path in enumerate(documents):
            ask({"method": "extract", "path": path, "directory": os.path.join(scratch, f"evidence-{i}"),
                 "title": os.path.basename(path)})
        return started, memory(child.pid)
    finally:
        child.stdin.close()
        child.wait()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--before", default="7db7dc6")
    args = parser.parse_args()
    with open(os.path.join(REPO, "bench", "ranking_questions.json"), encoding="utf-8") as handle:
        data = json.load(handle)
    with tempfile.TemporaryDirectory(prefix="tavrinel-embedding-cost-") as scratch:
        items = passages(data, scratch)
        texts = [text for _, text in items]
        before = older_embedding(args.before)
        times = {"before": [], "after": []}
        # The extraction above filled the caches: empty them, as in a fresh worker.
        for cached in (embedding._bucket, embedding._trigrams, embedding._correction, words.stem):
            cached.cache_clear()
        embed = embedding.embed
        for _ in range(ROUNDS):
            times["before"].append(per_passage(before, texts))
            times["after"].append(per_passage(embed, texts))
        print(f"embedding time per passage, {len(texts)} passages of {len(data['documents'])} documents "
              f"(ms; first pass, then the median of the {ROUNDS - 1} others):")
        for name, values in times.items():
            print(f"  {name}: {values[0]:.2f} first, {statistics.median(values[1:]):.2f} later")

        archive = subprocess.run(["git", "-C", REPO, "archive", args.before, "worker"], capture_output=True, check=True).stdout
        tarfile.open(fileobj=io.BytesIO(archive)).extractall(os.path.join(scratch, "before"))
        documents = [os.path.join(scratch, "documents", doc["title"]) for doc in data["documents"]]
        for name, script in (("before", os.path.join(scratch, "before", "worker", "media_worker.py")),
                             ("after", os.path.join(REPO, "worker", "media_worker.py"))):
            (rss, _), (rss_after, peak) = worker_memory(script, documents, scratch)
            print(f"worker memory, {name}: {rss} after its first query; {rss_after} (peak {peak}) "
                  f"after extracting the {len(documents)} documents")


if __name__ == "__main__":
    main()
