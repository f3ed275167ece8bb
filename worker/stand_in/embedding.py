"""The stand-in embedding: hashed word and trigram features, no model."""

import hashlib
import math
import re


DIMENSIONS = 768

WORD_RE = re.compile(r"\w+", re.UNICODE)


def _features(text):
    for word in WORD_RE.findall(text.lower()):
        yield word, 1.0
        padded = f"#{word}#"
        for i in range(len(padded) - 2):
            yield "3:" + padded[i:i + 3], 0.35


def embed(text):
    """768 values of unit length for any text; never the zero vector."""
    values = [0.0] * DIMENSIONS
    for feature, weight in _features(text):
        digest = hashlib.blake2b(feature.encode("utf-8"), digest_size=8).digest()
        bucket = int.from_bytes(digest[:4], "little") % DIMENSIONS
        sign = 1.0 if digest[4] & 1 else -1.0
        values[bucket] += sign * weight
    norm = math.sqrt(sum(v * v for v in values))
    if norm == 0.0:
        # Text without any word still needs a valid embedding: a fixed direction.
        return embed("\u2205 empty") if text != "\u2205 empty" else [1.0] + [0.0] * (DIMENSIONS - 1)
    return [round(v / norm, 8) for v in values]
