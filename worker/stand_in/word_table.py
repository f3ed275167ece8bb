"""The embedding's word table (worker/data/english_words.tsv.gz, made by
worker/data/make_word_table.py): for each English stem, in how many blocks of
a large body of English text it occurs, and its related stems (synonyms and
derivationally related forms from WordNet). Read once per worker process."""

import functools
import gzip
import math
import os

from stand_in.errors import WorkerError

TABLE = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "data", "english_words.tsv.gz")


class WordTable:
    def __init__(self, blocks, rows):
        self.blocks = blocks
        self._rows = rows  # stem -> (blocks holding it, its related stems as one text)
        self._related = {}  # stem -> its related stems, split when first asked for
        # A stem missing from the table is rarer than any in it (the table
        # leaves out the rarest), so it weighs like a stem found in no block.
        self.unknown_idf = self.idf_of(0)

    def idf_of(self, count):
        return math.log((self.blocks + 1) / (count + 0.5))

    def idf(self, stem):
        row = self._rows.get(stem)
        return self.unknown_idf if row is None else self.idf_of(row[0])

    @functools.lru_cache(maxsize=2)
    def common(self, least):
        """The stems that at least `least` blocks hold."""
        return frozenset(stem for stem, row in self._rows.items() if row[0] >= least)

    def __contains__(self, stem):
        return stem in self._rows

    def count(self, stem):
        row = self._rows.get(stem)
        return 0 if row is None else row[0]

    def related(self, stem):
        found = self._related.get(stem)
        if found is None:
            row = self._rows.get(stem)
            found = self._related[stem] = row[1].split() if row is not None else []
        return found


def read_table(path):
    with gzip.open(path, "rt", encoding="utf-8") as handle:
        lines = handle.read().split("\n")
    blocks = None
    rows = {}
    for line in lines:
        if line.startswith("#"):
            if line.startswith("# blocks\t"):
                blocks = int(line.split("\t")[1])
        elif line:
            stem, count, related = line.split("\t")
            rows[stem] = (int(count), related)
    if not blocks:
        raise ValueError("no block count in its header")
    return WordTable(blocks, rows)


@functools.lru_cache(maxsize=1)
def word_table():
    try:
        return read_table(TABLE)
    except (OSError, ValueError) as error:
        # The table ships with the worker; without it every vector would be
        # in another space than the library's.
        raise WorkerError(f"The stand-in worker's word table {TABLE} cannot be read: {error}.")
