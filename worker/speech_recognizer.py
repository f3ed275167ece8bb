"""Offline speech recognition for the stand-in worker: CMU pocketsphinx with its
US English model, as Debian packages them (python3-pocketsphinx, pocketsphinx-en-us).

The bindings exist for Debian's own Python only (/usr/bin/python3). When they or
the model are missing, `shared_recognizer` says so and nothing is transcribed;
the worker runs on without them. The decoder takes most of a second to load, so
it is loaded once per worker process, on the first clip that needs it.
"""

import os
import wave

MODEL_DIRECTORY = "/usr/share/pocketsphinx/model/en-us"
ACOUSTIC_MODEL = os.path.join(MODEL_DIRECTORY, "en-us")
LANGUAGE_MODEL = os.path.join(MODEL_DIRECTORY, "en-us.lm.bin")
DICTIONARY = os.path.join(MODEL_DIRECTORY, "cmudict-en-us.dict")
SAMPLE_RATE = 16000
DESCRIPTION = "pocketsphinx with its US English model (en-us)"

NO_BINDINGS = ("pocketsphinx is not installed for this Python (Debian's python3-pocketsphinx, "
               "under /usr/bin/python3)")
NO_MODEL = "the US English model of pocketsphinx is not installed (Debian's pocketsphinx-en-us)"


class SpeechUnavailable(Exception):
    """The recogniser or its model is not installed; the message says which."""


class SpeechFailed(Exception):
    """The recogniser is installed but could not load or decode."""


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
            # The library logs plenty by default; none of it may reach the reply stream.
            config.set_string("-logfn", os.devnull)
            return cls(Decoder(config))
        except Exception as error:  # the bindings raise RuntimeError, SWIG a few others
            raise SpeechFailed(f"the pocketsphinx decoder could not be loaded ({error})")

    def transcribe_pcm(self, pcm):
        """The words heard in 16 kHz mono 16-bit little-endian samples, as one
        line of lower-case text; the empty text when no word was recognised."""
        decoder = self._decoder
        try:
            decoder.start_utt()
            try:
                decoder.process_raw(pcm, False, True)
            finally:
                decoder.end_utt()
            hypothesis = decoder.hyp()
        except Exception as error:
            raise SpeechFailed(f"pocketsphinx could not decode the clip ({error})")
        return " ".join(hypothesis.hypstr.split()) if hypothesis is not None else ""

    def transcribe_wav(self, path):
        """The words heard in a 16 kHz mono 16-bit PCM WAV file (see transcribe_pcm)."""
        try:
            with wave.open(path, "rb") as clip:
                shape = (clip.getnchannels(), clip.getsampwidth(), clip.getframerate())
                if shape != (1, 2, SAMPLE_RATE):
                    raise SpeechFailed(f"the clip is not 16 kHz mono 16-bit audio ({shape})")
                pcm = clip.readframes(clip.getnframes())
        except (wave.Error, EOFError) as error:
            raise SpeechFailed(f"the clip is not a readable WAV file ({error})")
        return self.transcribe_pcm(pcm)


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
