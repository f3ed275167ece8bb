"""The stand-in embedding: weighted word, related-word and character features
hashed into 768 signed buckets, no trained model.

Each stem weighs the square root of its inverse document frequency in a large
body of English (word_table.py) times 1 + log of its count in the text: the
dot product of two vectors then weighs a shared word by its idf once, as a
keyword ranking does, and a repeated word does not swamp the rest. The words
found in more than about a fifth of that body ("the", "of", "is", "not") are left
out: they match everywhere, and in 768 buckets what matches everywhere only
adds noise. A stem's related stems (WordNet synonyms, derived and irregular
forms) join it at a fraction of its weight, so "erase" meets "delete" and "ran"
meets "run". The letter trigrams of each word, at a smaller fraction, keep a
typo near its word, and so does the known stem one edit away from a stem the
table does not know ("compresion", "pemrission"). Scripts written without
spaces (Japanese, Chinese, Thai) give their characters singly and in pairs, so
a word is found inside a longer run. Query and passage are embedded by the
same function."""

import dataclasses
import functools
import hashlib
import math

from stand_in.word_table import word_table
from stand_in.words import runs, stem


DIMENSIONS = 768
# Longer runs (hashes, base64, URLs without separators) give no trigrams: no
# one mistypes them, and they would crowd the buckets.
LONGEST_TRIGRAM_WORD = 24


@dataclasses.dataclass(frozen=True)
class Recipe:
    """The weights of the features. RECIPE is the embedding's own; the others
    exist for bench/embedding_ablation.py, which measures each ingredient."""
    idf_power: float = 0.5   # 0: every word weighs alike
    stop_idf: float = 1.5    # words of a lower idf are left out
    damped: bool = True      # 1 + log tf instead of tf
    stemmed: bool = True
    related: float = 0.2     # weight of each related stem, relative to the stem's own
    trigrams: float = 0.3    # weight of a word's trigrams together (their L2 norm), relative to the word
    pairs: float = 1.0       # weight of a character pair of a script written without spaces
    singles: float = 0.4     # weight of a single character of such a script
    corrected: float = 0.4   # weight of the known stem one edit away from an unknown one
    kept_terms: int = 0      # > 0: only the text's this many heaviest stems
    expanded_terms: int = 0  # > 0: related stems and trigrams only for the text's this many heaviest stems
    seed: int = 0            # which hash spreads the features over the buckets (0: the embedding's own)


RECIPE = Recipe()


# The caches hold what a library's passages share (their vocabulary and its
# trigrams) and stay bounded: a few tens of MB at most.
@functools.lru_cache(maxsize=1 << 16)
def _bucket(feature, seed=0):
    # blake2b, not hash(): Python salts its own hash in every process. Seed 0
    # is blake2b's own all-zero salt; the others exist to measure how much the
    # hash alone moves the ranking.
    digest = hashlib.blake2b(feature.encode("utf-8"), digest_size=8, salt=seed.to_bytes(16, "little")).digest()
    return int.from_bytes(digest[:4], "little") % DIMENSIONS, (1.0 if digest[4] & 1 else -1.0)


@functools.lru_cache(maxsize=1 << 15)
def _trigrams(word):
    padded = f"#{word}#"
    grams = sorted({"3:" + padded[i:i + 3] for i in range(len(padded) - 2)})
    return grams, 1.0 / math.sqrt(len(grams))


_LETTERS = "abcdefghijklmnopqrstuvwxyz"
# Shorter stems have too many neighbours to guess from; longer ones are not
# mistyped words (and a run of thousands of letters would give millions of
# candidates).
SHORTEST_CORRECTED, LONGEST_CORRECTED = 5, LONGEST_TRIGRAM_WORD
# A correction must be a stem seen often enough to be a likely intent.
LEAST_CORRECTION_BLOCKS = 20


@functools.lru_cache(maxsize=1 << 15)
def _correction(key):
    """The known stem one edit away from an unknown stem, or None. A letter
    left out is the commonest slip, then two letters swapped, then one
    changed, then one too many; among stems of the same kind of edit the
    commonest is taken."""
    table = word_table()
    if not SHORTEST_CORRECTED <= len(key) <= LONGEST_CORRECTED or not key.isascii() or not key.isalpha() or key in table:
        return None
    splits = [(key[:i], key[i:]) for i in range(len(key) + 1)]
    edits = (
        [a + c + b for a, b in splits for c in _LETTERS],
        [a + b[1] + b[0] + b[2:] for a, b in splits if len(b) > 1],
        [a + c + b[1:] for a, b in splits if b for c in _LETTERS],
        [a + b[1:] for a, b in splits if b],
    )
    common = table.common(LEAST_CORRECTION_BLOCKS)
    for candidates in edits:
        known = [c for c in candidates if c in common]
        if known:
            return max(known, key=lambda c: (table.count(c), c))
    return None


def _terms(text, recipe):
    """term -> [count, {word as written: count}], in order of first appearance.
    A term is "w:" and a stem, or "c:" and one or two characters of a script
    written without spaces."""
    terms = {}
    for run, spaced in runs(text):
        if spaced:
            entry = terms.setdefault("w:" + (stem(run) if recipe.stemmed else run), [0, {}])
            entry[0] += 1
            entry[1][run] = entry[1].get(run, 0) + 1
            continue
        grams = []
        if recipe.singles:
            grams += run
        if recipe.pairs:
            grams += (run[i:i + 2] for i in range(len(run) - 1))
        for gram in grams:
            terms.setdefault("c:" + gram, [0, None])[0] += 1
    return terms


def _count_weight(tf, recipe):
    return (1.0 + math.log(tf)) if recipe.damped else float(tf)


def _heaviest(terms, recipe, table, n):
    """The n stems of the text that weigh most (ties by stem)."""
    weighed = []
    for term, (tf, forms) in terms.items():
        if forms is not None:
            idf = table.idf(term[2:] if recipe.stemmed else stem(term[2:]))
            if idf >= recipe.stop_idf:
                weighed.append((-_count_weight(tf, recipe) * idf ** recipe.idf_power, term))
    return {term for _, term in sorted(weighed)[:n]}


def features(text, recipe=RECIPE):
    """feature -> weight: what the vector is made of, before hashing."""
    table = word_table()
    weights = {}
    get = weights.get
    terms = _terms(text, recipe)
    kept = _heaviest(terms, recipe, table, recipe.kept_terms) if recipe.kept_terms else None
    expanded = _heaviest(terms, recipe, table, recipe.expanded_terms) if recipe.expanded_terms else None

    for term, (tf, forms) in terms.items():
        weight = _count_weight(tf, recipe)
        if forms is None:
            # Characters of a script without spaces: not in the table, so rare.
            pair = len(term) == len("c:") + 2
            weights[term] = weight * table.unknown_idf ** recipe.idf_power * (recipe.pairs if pair else recipe.singles)
            continue
        key = term[2:] if recipe.stemmed else stem(term[2:])
        idf = table.idf(key)
        if idf < recipe.stop_idf or (kept is not None and term not in kept):
            continue
        expand = expanded is None or term in expanded
        if recipe.corrected and (fixed := _correction(key)) is not None:
            feature = "w:" + fixed
            weights[feature] = get(feature, 0.0) + recipe.corrected * weight * table.idf(fixed) ** recipe.idf_power
        weight *= idf ** recipe.idf_power
        weights[term] = get(term, 0.0) + weight
        if recipe.related and expand:
            share = recipe.related * weight
            for other in table.related(key):
                feature = "w:" + other
                weights[feature] = get(feature, 0.0) + share
        if recipe.trigrams and expand:
            for form, n in forms.items():
                if len(form) <= LONGEST_TRIGRAM_WORD:
                    grams, share = _trigrams(form)
                    share *= recipe.trigrams * weight * n / tf
                    for gram in grams:
                        weights[gram] = get(gram, 0.0) + share
    return weights


def _hashed(weights, seed):
    values = [0.0] * DIMENSIONS
    for feature, weight in weights.items():
        bucket, sign = _bucket(feature, seed)
        values[bucket] += sign * weight
    norm = math.sqrt(sum(v * v for v in values))
    return None if norm == 0.0 else [round(v / norm, 8) for v in values]


def embed(text, recipe=RECIPE):
    """768 values of unit length for any text; never the zero vector."""
    # A text without any word (or with stop words only) still needs a valid
    # embedding: a fixed direction.
    return _hashed(features(text, recipe), recipe.seed) or _hashed({"\u2205": 1.0}, recipe.seed)
