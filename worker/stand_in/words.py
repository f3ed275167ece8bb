"""The words of a text as the embedding sees them: compatibility-folded,
case-folded runs of letters and digits, English words stemmed, and scripts
written without spaces between words kept apart (the embedding takes their
characters in pairs instead of whole runs)."""

import functools
import re
import unicodedata

from stand_in.errors import WorkerError


# Letters and digits, with the combining signs that Indic and South-East Asian
# scripts write inside their words (which \w leaves out); the underscore
# separates words, as in the keyword index.
_RUN = re.compile(r"(?:[^\W_]|[\u0300-\u036f\u0900-\u0963\u0966-\u0dff\u0e00-\u0fff\u1000-\u109f\u1780-\u17ff])+")

# Scripts whose words are not separated by spaces (Han, kana, Hangul, Thai,
# Lao, Tibetan, Myanmar, Khmer): a run of them is many words, so a word is
# found inside a longer run only through its characters.
_UNSPACED = re.compile(
    "[\u0e00-\u0fff\u1000-\u109f\u1100-\u11ff\u1780-\u17ff\u2e80-\u2fdf\u3005\u3007\u3021-\u3029"
    "\u3038-\u303b\u3040-\u30ff\u3130-\u318f\u31f0-\u31ff\u3400-\u4dbf\u4e00-\u9fff\uac00-\ud7af"
    "\uf900-\ufaff\uff66-\uff9f\U00020000-\U0003134f]+")


def normalise(text):
    """Compatibility forms folded (the ligatures of PDF text, full-width
    letters) and case folded, so that a query and a passage spell a word alike."""
    return unicodedata.normalize("NFKC", text).casefold()


def runs(text):
    """The text's runs of letters and digits, in order, each with whether it
    is written with spaces between words (True) or without (False)."""
    for run in _RUN.findall(normalise(text)):
        if run.isascii():
            yield run, True
            continue
        at = 0
        for match in _UNSPACED.finditer(run):
            if match.start() > at:
                yield run[at:match.start()], True
            yield match.group(), False
            at = match.end()
        if at < len(run):
            yield run[at:], True


STEMMER_MISSING = ("The stand-in worker needs Debian's python3-snowballstemmer for its embeddings: "
                   "run scripts/setup.sh.")


@functools.lru_cache(maxsize=1)
def _english():
    """Snowball's English stemmer: PyStemmer's C build when Debian's
    python3-stemmer is installed (the same stems, checked on 100,000 words of
    WordNet and the manual pages, twelve times faster, and imported in a
    twentieth of the time), else python3-snowballstemmer's Python one."""
    try:
        import Stemmer
        return Stemmer.Stemmer("english")
    except ImportError:
        pass
    try:
        from snowballstemmer import stemmer
    except ImportError:
        # Without a stemmer the vectors would live in another space than
        # those of the library already imported: refuse instead of mixing.
        raise WorkerError(STEMMER_MISSING) from None
    return stemmer("english")


@functools.lru_cache(maxsize=1 << 16)
def stem(word):
    """The Snowball English stem, so that "compressing", "compressed" and
    "compression" meet."""
    return _english().stemWord(word)
