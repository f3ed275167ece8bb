"""Offline speech recognition for the stand-in worker: CMU pocketsphinx with its
US English model, as Debian packages them (python3-pocketsphinx, pocketsphinx-en-us).

The bindings exist for Debian's own Python only (/usr/bin/python3). When they or
the model are missing, `shared_recognizer` says so and nothing is transcribed;
the worker runs on without them. The decoder takes most of a second to load, so
it is loaded once per worker process, on the first recording that needs it.

Words come with the times they were spoken, in seconds of the recording. The
recording is decoded in the pieces that speech_finder.py plans, each from its
own offset.
"""

import os
import re
from typing import NamedTuple

from stand_in.speech_finder import SAMPLE_RATE, decoding_plan

MODEL_DIRECTORY = "/usr/share/pocketsphinx/model/en-us"
ACOUSTIC_MODEL = os.path.join(MODEL_DIRECTORY, "en-us")
LANGUAGE_MODEL = os.path.join(MODEL_DIRECTORY, "en-us.lm.bin")
DICTIONARY = os.path.join(MODEL_DIRECTORY, "cmudict-en-us.dict")
FRAMES_PER_SECOND = 100  # the decoder's frame rate: word segments count in these frames
# The most phone models (HMMs) the decoder keeps searching at once, per frame
# (its own default: 30,000). Speech, clean or in moderate noise, seldom keeps
# as many alive, so the bound hardly changes what is heard there; in heavy
# noise every path scores alike and the search grew to the default, at a
# second of CPU per second of sound, for the few words that anything hears in
# such noise.
MOST_ACTIVE_MODELS = 10000
DESCRIPTION = "pocketsphinx with its US English model (en-us)"

NO_BINDINGS = ("pocketsphinx is not installed for this Python (Debian's python3-pocketsphinx, "
               "under /usr/bin/python3)")
NO_MODEL = "the US English model of pocketsphinx is not installed (Debian's pocketsphinx-en-us)"

# Segments that are not words: sentence marks, silence and fillers such as
# [NOISE] or ++BREATH++. Alternate pronunciations carry a suffix like "(2)".
_NOT_A_WORD = re.compile(r"^(<.*>|\[.*\]|\+.*\+)$")
_PRONUNCIATION = re.compile(r"\(\d+\)$")


class SpeechUnavailable(Exception):
    """The recogniser or its model is not installed; the message says which."""


class SpeechFailed(Exception):
    """The recogniser is installed but could not load or decode."""


class Word(NamedTuple):
    """One recognised word and when it was said, in seconds from the audio's start."""
    text: str
    start: float
    end: float


def spoken_word(segment_word):
    """The word of a decoder segment, or None for a marker that is not one."""
    if _NOT_A_WORD.match(segment_word):
        return None
    word = _PRONUNCIATION.sub("", segment_word)
    return word or None


class SpeechRecognizer:
    """One pocketsphinx decoder; decodes one utterance at a time."""

    def __init__(self, decoder):
        self._decoder = decoder

    @classmethod
    def load(cls):
        try:
            from pocketsphinx import Decoder
        except ImportError:
            raise SpeechUnavailable(NO_BINDINGS)
        if not all(os.path.exists(part) for part in (ACOUSTIC_MODEL, LANGUAGE_MODEL, DICTIONARY)):
            raise SpeechUnavailable(NO_MODEL)
        try:
            config = Decoder.default_config()
            config.set_string("-hmm", ACOUSTIC_MODEL)
            config.set_string("-lm", LANGUAGE_MODEL)
            config.set_string("-dict", DICTIONARY)
            # Frame numbers must stay those of the audio (see speech_finder.py).
            config.set_boolean("-remove_silence", False)
            config.set_int("-maxhmmpf", MOST_ACTIVE_MODELS)
            # The library logs plenty by default; none of it may reach the reply stream.
            config.set_string("-logfn", os.devnull)
            return cls(Decoder(config))
        except Exception as error:  # the bindings raise RuntimeError, SWIG a few others
            raise SpeechFailed(f"the pocketsphinx decoder could not be loaded ({error})")

    def _decode(self, pcm, offset):
        decoder = self._decoder
        try:
            decoder.start_utt()
            try:
                decoder.process_raw(pcm, False, True)
            finally:
                decoder.end_utt()
            segments = [(s.word, s.start_frame, s.end_frame) for s in decoder.seg()]
        except Exception as error:
            raise SpeechFailed(f"pocketsphinx could not decode the speech ({error})")
        words = []
        for raw, first, last in segments:
            text = spoken_word(raw)
            if text:
                words.append(Word(text, offset + first / FRAMES_PER_SECOND,
                                  offset + (last + 1) / FRAMES_PER_SECOND))
        return words

    def hear(self, pcm):
        """What is heard in a recording of 16 kHz mono 16-bit little-endian
        samples: (the words in order, with their times in seconds from the first
        sample; the pieces that could not be decoded, as (start, end, the
        SpeechFailed) in seconds)."""
        try:
            # The decoder's noise estimate carries over from one utterance to
            # the next: each recording starts afresh, so a file is heard the
            # same whatever this process decoded before it.
            self._decoder.start_stream()
        except Exception as error:
            raise SpeechFailed(f"pocketsphinx could not start on the recording ({error})")
        plan, words, failures = decoding_plan(pcm), [], []
        for start, end in plan.pieces:
            try:
                words.extend(plan.placed(self._decode(pcm[start * 2:end * 2], start / SAMPLE_RATE)))
            except SpeechFailed as error:
                failures.append((start / SAMPLE_RATE, end / SAMPLE_RATE, error))
        return words, failures

    def transcribe_pcm(self, pcm):
        """The words heard, as one line of lower-case text (empty when none)."""
        words, failures = self.hear(pcm)
        if failures:
            raise failures[0][2]
        return " ".join(word.text for word in words)


_shared = {}


def shared_recognizer():
    """This process's recogniser, loaded on the first call: (recogniser, None),
    or (None, the SpeechUnavailable or SpeechFailed that stopped it). The
    outcome is kept, so a missing package is looked for only once."""
    if "outcome" not in _shared:
        try:
            _shared["outcome"] = (SpeechRecognizer.load(), None)
        except (SpeechUnavailable, SpeechFailed) as problem:
            _shared["outcome"] = (None, problem)
    return _shared["outcome"]
