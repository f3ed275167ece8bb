"""The embedding's word table (worker/data/english_words.tsv.gz, made by
worker/data/make_word_table.py): for each English stem, in how many blocks of
a large body of English text it occurs, and its related stems (synonyms,
derived and irregular forms from WordNet). Read once per worker process; each
row is taken apart only when its stem is first asked for, so that a worker
starts in a few tens of milliseconds."""

import functools
import gzip
import math
import os

from stand_in.errors import WorkerError

TABLE = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "data", "english_words.tsv.gz")


class WordTable:
    def __init__(self, blocks, rows):
        self.blocks = blocks
        self._rows = rows  # stem -> its row's text after the stem: "blocks<TAB>related stems"
        self._parsed = {}  # stem -> (blocks holding it, its related stems), once asked for
        # A stem missing from the table is rarer than any in it (the table
        # leaves out the rarest), so it weighs like a stem found in no block.
        self.unknown_idf = self.idf_of(0)

    def idf_of(self, count):
        return math.log((self.blocks + 1) / (count + 0.5))

    def _row(self, stem):
        row = self._parsed.get(stem)
        if row is None:
            text = self._rows.get(stem)
            if text is None:
                return None
            count, _, related = text.partition("\t")
            row = self._parsed[stem] = (int(count), related.split())
        return row

    def __contains__(self, stem):
        return stem in self._rows

    def count(self, stem):
        row = self._row(stem)
        return 0 if row is None else row[0]

    def idf(self, stem):
        row = self._row(stem)
        return self.unknown_idf if row is None else self.idf_of(row[0])

    def related(self, stem):
        row = self._row(stem)
        return [] if row is None else row[1]

    @functools.lru_cache(maxsize=2)
    def common(self, least):
        """The stems that at least `least` blocks hold."""
        return frozenset(stem for stem, text in self._rows.items() if int(text.partition("\t")[0]) >= least)


def read_table(path):
    with gzip.open(path, "rb") as handle:
        lines = handle.read().decode("utf-8").split("\n")
    blocks = None
    body = 0
    while body < len(lines) and lines[body].startswith("#"):
        if lines[body].startswith("# blocks\t"):
            blocks = int(lines[body].split("\t")[1])
        body += 1
    if not blocks:
        raise ValueError("no block count in its header")
    return WordTable(blocks, dict(line.split("\t", 1) for line in lines[body:] if line))


@functools.lru_cache(maxsize=1)
def word_table():
    try:
        return read_table(TABLE)
    except (OSError, ValueError) as error:
        # The table ships with the worker; without it every vector would be
        # in another space than the library's.
        raise WorkerError(f"The stand-in worker's word table {TABLE} cannot be read: {error}.")
