"""Offline speech recognition for the stand-in worker: CMU pocketsphinx with its
US English model, as Debian packages them (python3-pocketsphinx, pocketsphinx-en-us).

The bindings exist for Debian's own Python only (/usr/bin/python3). When they or
the model are missing, `shared_recognizer` says so and nothing is transcribed;
the worker runs on without them. The decoder takes most of a second to load, so
it is loaded once per worker process, on the first clip that needs it.

Words come with the times they were spoken. The decoder's own voice detection
drops the frames it takes for silence, so its frame numbers stop matching the
audio after the first pause; it is switched off, and the stretches of sound
louder than the clip's background are found here and decoded one by one, each
from its own offset. Decoding only those stretches also keeps the recogniser
from hearing words in pure silence, and spares the CPU of decoding it.
"""

import array
import math
import os
import re
import sys
import wave
from typing import NamedTuple

MODEL_DIRECTORY = "/usr/share/pocketsphinx/model/en-us"
ACOUSTIC_MODEL = os.path.join(MODEL_DIRECTORY, "en-us")
LANGUAGE_MODEL = os.path.join(MODEL_DIRECTORY, "en-us.lm.bin")
DICTIONARY = os.path.join(MODEL_DIRECTORY, "cmudict-en-us.dict")
SAMPLE_RATE = 16000
FRAMES_PER_SECOND = 100  # the decoder's frame rate: word segments count in these frames
DESCRIPTION = "pocketsphinx with its US English model (en-us)"

NO_BINDINGS = ("pocketsphinx is not installed for this Python (Debian's python3-pocketsphinx, "
               "under /usr/bin/python3)")
NO_MODEL = "the US English model of pocketsphinx is not installed (Debian's pocketsphinx-en-us)"

# Finding the stretches of sound worth decoding, in 10 ms windows.
WINDOW = SAMPLE_RATE // FRAMES_PER_SECOND
QUIETEST_SHARE = 0.10   # the background level is that of the quietest tenth of the clip...
LOUDER_THAN_BACKGROUND = 2.5  # ...and sound is this many times louder
LOUD_ENOUGH = 60.0      # RMS of 16-bit samples (about -55 dBFS): below it, nothing is speech
BRIDGED_GAP = 0.3       # quiet gaps shorter than this (seconds) stay inside a stretch
SHORTEST_SOUND = 0.1    # a click shorter than this is not decoded
PADDING = 0.25          # seconds kept around a stretch, so soft word onsets are not cut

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


def _levels(samples):
    """RMS of each 10 ms window of 16-bit samples."""
    return [math.sqrt(sum(v * v for v in samples[i:i + WINDOW]) / WINDOW)
            for i in range(0, len(samples) - WINDOW + 1, WINDOW)]


def sound_stretches(pcm):
    """The stretches of 16 kHz mono 16-bit samples that are louder than the
    clip's background, padded and merged, as (first sample, end sample) pairs."""
    samples = array.array("h")
    samples.frombytes(pcm[:len(pcm) - len(pcm) % 2])
    if sys.byteorder != "little":
        samples.byteswap()
    levels = _levels(samples)
    if not levels:
        return []
    background = sorted(levels)[int(len(levels) * QUIETEST_SHARE)]
    threshold = max(LOUD_ENOUGH, background * LOUDER_THAN_BACKGROUND)
    bridged = int(BRIDGED_GAP * FRAMES_PER_SECOND)
    shortest = int(SHORTEST_SOUND * FRAMES_PER_SECOND)
    loud = [index for index, level in enumerate(levels) if level >= threshold]

    runs = []  # [first window, last window, loud windows]
    for index in loud:
        if runs and index - runs[-1][1] <= bridged:
            runs[-1][1] = index
            runs[-1][2] += 1
        else:
            runs.append([index, index, 1])
    padding = int(PADDING * SAMPLE_RATE)
    stretches = []
    for first, last, count in runs:
        if count < shortest:
            continue
        start = max(0, first * WINDOW - padding)
        end = min(len(samples), (last + 1) * WINDOW + padding)
        if stretches and start <= stretches[-1][1]:
            stretches[-1] = (stretches[-1][0], end)
        else:
            stretches.append((start, end))
    return stretches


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
            # Frame numbers must stay those of the audio (see the module's note).
            config.set_boolean("-remove_silence", False)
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
            raise SpeechFailed(f"pocketsphinx could not decode the clip ({error})")
        words = []
        for raw, first, last in segments:
            text = spoken_word(raw)
            if text:
                words.append(Word(text, offset + first / FRAMES_PER_SECOND,
                                  offset + (last + 1) / FRAMES_PER_SECOND))
        return words

    def words_in_pcm(self, pcm):
        """The words heard in 16 kHz mono 16-bit little-endian samples, in order,
        with their times in seconds from the first sample."""
        words = []
        for start, end in sound_stretches(pcm):
            words.extend(self._decode(pcm[start * 2:end * 2], start / SAMPLE_RATE))
        return words

    def transcribe_pcm(self, pcm):
        """The words heard, as one line of lower-case text (empty when none)."""
        return " ".join(word.text for word in self.words_in_pcm(pcm))

    def words_in_wav(self, path):
        """The words heard in a 16 kHz mono 16-bit PCM WAV file (see words_in_pcm)."""
        try:
            with wave.open(path, "rb") as clip:
                shape = (clip.getnchannels(), clip.getsampwidth(), clip.getframerate())
                if shape != (1, 2, SAMPLE_RATE):
                    raise SpeechFailed(f"the clip is not 16 kHz mono 16-bit audio ({shape})")
                pcm = clip.readframes(clip.getnframes())
        except (wave.Error, EOFError) as error:
            raise SpeechFailed(f"the clip is not a readable WAV file ({error})")
        return self.words_in_pcm(pcm)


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
