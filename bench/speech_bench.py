"""Speed and word accuracy of the stand-in worker's speech recogniser
(worker/speech_recognizer.py: pocketsphinx, US English model) on sentences
spoken by espeak-ng, and the time of a whole audio extraction through the worker.

Run with Debian's Python, from the repository root: /usr/bin/python3 bench/speech_bench.py
"""

import json
import os
import resource
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "worker"))

from speech_recognizer import SAMPLE_RATE, SpeechRecognizer  # noqa: E402

SENTENCES = [
    "The weather today is sunny with a light wind from the west.",
    "We will open the new office in London next year.",
    "Please bring the marketing plan to the morning meeting.",
    "The quarterly budget meeting starts at nine in the morning.",
    "My phone number is five five five one two three four.",
    "She bought three apples and a loaf of bread at the market.",
    "The train to Boston leaves from platform seven at noon.",
    "Our customers want faster delivery and lower prices.",
]
VOICES = ["en-us+f3", "en-us+m3", "en-us"]
RATE = "130"


def words(text):
    return [word.strip(".,").lower() for word in text.split() if word.strip(".,")]


def word_errors(reference, hypothesis):
    """(substitutions + deletions + insertions, words right) of the best alignment."""
    rows, cols = len(reference) + 1, len(hypothesis) + 1
    cost = [[(0, 0)] * cols for _ in range(rows)]  # (errors, -hits), compared as a pair
    for i in range(1, rows):
        cost[i][0] = (i, 0)
    for j in range(1, cols):
        cost[0][j] = (j, 0)
    for i in range(1, rows):
        for j in range(1, cols):
            same = reference[i - 1] == hypothesis[j - 1]
            diagonal = cost[i - 1][j - 1]
            cost[i][j] = min((diagonal[0] + (0 if same else 1), diagonal[1] - (1 if same else 0)),
                             (cost[i - 1][j][0] + 1, cost[i - 1][j][1]),
                             (cost[i][j - 1][0] + 1, cost[i][j - 1][1]))
    errors, hits = cost[-1][-1]
    return errors, -hits


def spoken_pcm(text, voice, folder):
    """16 kHz mono 16-bit samples of espeak-ng saying `text`, converted as the worker does."""
    wav = os.path.join(folder, "sentence.wav")
    subprocess.run(["espeak-ng", "-v", voice, "-s", RATE, "-w", wav, text], check=True)
    return subprocess.run(["ffmpeg", "-v", "error", "-i", wav, "-ac", "1", "-ar", str(SAMPLE_RATE),
                           "-f", "s16le", "-"], check=True, capture_output=True).stdout


def recogniser_figures(folder):
    started, cpu_started = time.perf_counter(), time.process_time()
    recognizer = SpeechRecognizer.load()
    load_wall, load_cpu = time.perf_counter() - started, time.process_time() - cpu_started
    print(f"speech: decoder load {load_wall:.2f} s wall, {load_cpu:.2f} s CPU (once per worker process)")
    for voice in VOICES:
        audio = cpu = wall = 0.0
        reference_words = errors = hits = 0
        for sentence in SENTENCES:
            pcm = spoken_pcm(sentence, voice, folder)
            started, cpu_started = time.perf_counter(), time.process_time()
            heard = recognizer.transcribe_pcm(pcm)
            wall += time.perf_counter() - started
            cpu += time.process_time() - cpu_started
            audio += len(pcm) / (2 * SAMPLE_RATE)
            reference = words(sentence)
            sentence_errors, sentence_hits = word_errors(reference, words(heard))
            reference_words += len(reference)
            errors += sentence_errors
            hits += sentence_hits
            if voice == VOICES[0]:
                print(f"  said:  {sentence}\n  heard: {heard}")
        print(f"speech: voice {voice}, {len(SENTENCES)} sentences, {audio:.1f} s of audio: "
              f"{cpu / audio:.3f} s CPU and {wall / audio:.3f} s wall per second of audio; "
              f"words right {hits}/{reference_words} ({100 * hits / reference_words:.0f}%), "
              f"word error rate {100 * errors / reference_words:.0f}%")


def extraction_figures(folder):
    """One 'extract' of all sentences (voice 1, twice over) through a fresh worker process."""
    wav = os.path.join(folder, "talk.wav")
    subprocess.run(["espeak-ng", "-v", VOICES[0], "-s", RATE, "-w", wav, " ".join(SENTENCES * 2)], check=True)
    request = json.dumps({"method": "extract", "path": wav, "directory": os.path.join(folder, "evidence"),
                          "title": "talk.wav"})
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    started = time.perf_counter()
    done = subprocess.run([sys.executable, "-u", os.path.join(ROOT, "worker", "media_worker.py")],
                          input=(request + "\n").encode(), capture_output=True, check=True)
    wall = time.perf_counter() - started
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    result = json.loads(done.stdout)["result"]
    duration = result["coverage"]["duration"]
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    print(f"speech: extract of {duration:.1f} s of speech ({len(result['segments'])} clips) through a fresh "
          f"worker: {wall:.2f} s wall, {cpu:.2f} s CPU with ffmpeg ({wall / duration:.3f} s wall per second "
          f"of audio); {result['coverage']['transcription']}")


def main():
    with tempfile.TemporaryDirectory(prefix="tavrinel-speech-bench-") as folder:
        recogniser_figures(folder)
        extraction_figures(folder)


if __name__ == "__main__":
    main()
