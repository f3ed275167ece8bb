#!/usr/bin/env python3
"""Makes english_words.tsv.gz, the word table of the stand-in embedding, from
two bodies of English text that Debian packages install:

- WordNet 3.0 (`wordnet-base`): its glosses as general English, and its
  synonyms and derivationally related forms as each word's related words;
- the Linux manual pages (`manpages`, `manpages-dev`): technical English, where
  "file", "option" and "return" are as common as "the".

For every stem it counts the blocks of BLOCK_WORDS running words (from both
bodies) that hold it: the document frequency behind the embedding's inverse
document frequency. Blocks of one size make a gloss line and a manual page
comparable, and are about a passage's size.

Run with Debian's Python after `bash scripts/setup.sh --data`:
    /usr/bin/python3 worker/data/make_word_table.py
The output depends only on those packages' contents (their versions are
written into the table's header) and on the stemmer, so running it again
gives the same bytes.
"""

import argparse
import collections
import gzip
import os
import re
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))

from stand_in.words import runs, stem  # noqa: E402

WORDNET = "/usr/share/wordnet"
MANUAL_PACKAGES = ("manpages", "manpages-dev")
BLOCK_WORDS = 100
# Stems found in fewer blocks weigh about as much as an unknown word, which
# the embedding gives the weight of a stem found in none: leaving them out
# costs nothing and keeps the table small.
MIN_BLOCKS = 3
POS_FILES = {"n": "noun", "v": "verb", "a": "adj", "s": "adj", "r": "adv"}


def words_of(text):
    """The stems of the text's words, as the embedding takes them."""
    return [stem(run) for run, spaced in runs(text) if spaced]


# --- WordNet -----------------------------------------------------------------

def read_synsets():
    """(offset, pos) -> (lemmas, pointers, gloss) for every synset."""
    synsets = {}
    for name in ("noun", "verb", "adj", "adv"):
        with open(os.path.join(WORDNET, f"data.{name}"), encoding="utf-8") as handle:
            for line in handle:
                if line.startswith("  "):
                    continue  # the licence at the file's head
                body, _, gloss = line.partition(" | ")
                fields = body.split()
                offset, pos = fields[0], fields[2]
                count = int(fields[3], 16)
                lemmas = [re.sub(r"\(\w+\)$", "", fields[4 + 2 * i]).lower() for i in range(count)]
                at = 4 + 2 * count
                pointers = []
                for _ in range(int(fields[at])):
                    symbol, target, target_pos, numbers = fields[at + 1:at + 5]
                    pointers.append((symbol, target, target_pos, int(numbers[:2], 16), int(numbers[2:], 16)))
                    at += 4
                synsets[(offset, "a" if pos == "s" else pos)] = (lemmas, pointers, gloss.strip())
    return synsets


def read_senses():
    """lemma -> list of (offset, pos), most frequent sense first per part of speech."""
    senses = collections.defaultdict(list)
    for name, pos in (("noun", "n"), ("verb", "v"), ("adj", "a"), ("adv", "r")):
        with open(os.path.join(WORDNET, f"index.{name}"), encoding="utf-8") as handle:
            for line in handle:
                if line.startswith("  "):
                    continue
                fields = line.split()
                count = int(fields[2])
                senses[fields[0]].append([(offset, pos) for offset in fields[-count:]])
    return senses


def single_word(lemma):
    return re.fullmatch(r"[a-z]+", lemma) is not None


def related_stems(synsets, senses, sense_limit, related_limit):
    """stem -> its related stems, best supported first: the other words of the
    lemma's first `sense_limit` senses in each part of speech, and the words
    its derivation pointers name in them. A link from the first sense counts
    most, so a word's usual meaning outweighs its rare ones."""
    scores = collections.defaultdict(collections.Counter)
    for lemma in sorted(senses):
        if not single_word(lemma):
            continue
        own = stem(lemma)
        for by_pos in senses[lemma]:
            for rank, key in enumerate(by_pos[:sense_limit]):
                lemmas, pointers, _ = synsets[key]
                weight = 1.0 / (rank + 1)
                found = [other for other in lemmas if other != lemma]
                number = lemmas.index(lemma) + 1 if lemma in lemmas else 0
                for symbol, target, target_pos, source, goal in pointers:
                    if symbol == "+" and source == number and goal:
                        found.append(synsets[(target, "a" if target_pos == "s" else target_pos)][0][goal - 1])
                for other in found:
                    if single_word(other) and stem(other) != own:
                        scores[own][stem(other)] += weight
    # Irregular forms ("ran", "mice", "written"), which no stemmer takes to
    # their base word, lead to it before anything else.
    for name in ("noun", "verb", "adj", "adv"):
        with open(os.path.join(WORDNET, f"{name}.exc"), encoding="utf-8") as handle:
            for line in handle:
                form, *bases = line.split()
                for base in bases:
                    if single_word(form) and single_word(base) and stem(form) != stem(base):
                        scores[stem(form)][stem(base)] += 10.0
    return {key: [name for name, _ in sorted(counter.items(), key=lambda kv: (-kv[1], kv[0]))[:related_limit]]
            for key, counter in scores.items()}


# --- the manual pages --------------------------------------------------------

def package_version(package):
    done = subprocess.run(["dpkg-query", "-W", "-f=${Version}", package], capture_output=True, text=True, check=True)
    return done.stdout


def manual_pages(package):
    done = subprocess.run(["dpkg", "-L", package], capture_output=True, text=True, check=True)
    return sorted(path for path in done.stdout.split("\n")
                  if path.startswith("/usr/share/man/man") and path.endswith(".gz"))


_ROFF_ESCAPE = re.compile(r"\\(?:f(?:\[[^\]]*\]|\(..|.)|\(..|\[[^\]]*\]|[*n](?:\(..|\[[^\]]*\]|.)|s[-+]?\d+|.)")


def roff_text(source):
    """The words of a manual page's roff source: comments and requests' names
    dropped, font and character escapes removed; good enough to count words."""
    lines = []
    for line in source.split("\n"):
        if line.startswith(('.\\"', "'\\\"", ".so ")):
            continue
        if line.startswith((".", "'")):
            line = line[1:].partition(" ")[2]
        lines.append(_ROFF_ESCAPE.sub(" ", line))
    return "\n".join(lines)


# --- counting ------------------------------------------------------------------

def blocks(stems):
    for at in range(0, len(stems), BLOCK_WORDS):
        yield stems[at:at + BLOCK_WORDS]


def count_blocks(texts):
    frequency = collections.Counter()
    total = 0
    for text in texts:
        for block in blocks(words_of(text)):
            frequency.update(set(block))
            total += 1
    return frequency, total


def gloss_texts(synsets):
    """The glosses in the files' order, run together: one gloss is a few words."""
    return [" ".join(gloss for _, _, gloss in synsets.values())]


def manual_texts():
    for package in MANUAL_PACKAGES:
        for path in manual_pages(package):
            with gzip.open(path, "rt", encoding="utf-8", errors="replace") as handle:
                yield roff_text(handle.read())


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--out", default=os.path.join(HERE, "english_words.tsv.gz"))
    parser.add_argument("--senses", type=int, default=3, help="senses per part of speech that give related words")
    parser.add_argument("--related", type=int, default=4, help="related words kept per stem")
    args = parser.parse_args()

    synsets = read_synsets()
    senses = read_senses()
    related = related_stems(synsets, senses, args.senses, args.related)
    gloss_frequency, gloss_blocks = count_blocks(gloss_texts(synsets))
    manual_frequency, manual_blocks = count_blocks(manual_texts())
    frequency = gloss_frequency + manual_frequency
    total = gloss_blocks + manual_blocks

    sources = [f"wordnet-base {package_version('wordnet-base')}"]
    sources += [f"{package} {package_version(package)}" for package in MANUAL_PACKAGES]
    rows = []
    for key in sorted(set(frequency) | set(related)):
        if frequency[key] >= MIN_BLOCKS or key in related:
            rows.append(f"{key}\t{frequency[key]}\t{' '.join(related.get(key, []))}\n")
    header = (f"# blocks\t{total}\n"
              f"# {BLOCK_WORDS}-word blocks holding each stem, and its related stems; from {', '.join(sources)};"
              f" senses {args.senses}, related {args.related}; made by make_word_table.py\n")
    # mtime 0 and no file name inside: the same input gives the same bytes.
    with open(args.out, "wb") as raw, gzip.GzipFile(filename="", mode="wb", fileobj=raw, mtime=0, compresslevel=9) as out:
        out.write((header + "".join(rows)).encode("utf-8"))
    print(f"{args.out}: {len(rows)} stems, {total} blocks ({gloss_blocks} of glosses)", file=sys.stderr)


if __name__ == "__main__":
    main()
