"""Words heard across the 30-second cuts and in steady noise, by the stand-in
worker and, side by side, by an older worker and by decoding each 30 s clip
whole.

The read speech of Debian's pocketsphinx-testdata (five LibriVox recordings of
*Sense and Sensibility*, 71 words) is laid out over 240 s: one recording across
each 30 s cut, each at another point of it, the others between them after
pauses of 1.2 s of digital silence. White noise is then mixed in over the whole
of it at a given RMS level (none, -51, -43, -30 dBFS). Each worker extracts the
WAV through a fresh process; recall is the share of the reference words that the
best word alignment of all transcript words against all reference words pairs
with the same word, counted apart for the recordings that cross a cut.

Run with Debian's Python, from the repository root:
    /usr/bin/python3 bench/speech_recall.py [--worker DIR] [--baseline DIR] [--noise LEVEL ...]
LEVEL is a noise level in dBFS or "none" (default: all four).
"""

import argparse
import concurrent.futures
import json
import math
import os
import statistics
import subprocess
import sys
import tempfile
import wave

from speech_bench import LIBRIVOX, MODEL, ROOT, alignment, forced_word_times, librivox_recordings

SECONDS = 240.0
CLIP_SECONDS = 30.0
PAUSE_SECONDS = 1.2
CUT_POINTS = [0.3, 0.5, 0.7, 0.15, 0.85, 0.4, 0.6]  # where each cut falls in the recording across it
NOISE_LEVELS = [None, -51.0, -43.0, -30.0]           # RMS of the white noise, dBFS
NOISE_SEEDS = [1, 2, 3]  # recall in noise moves by a few words from one noise to another: three of each level
AT_ONCE = 4


def recording_seconds(file_id):
    with wave.open(os.path.join(LIBRIVOX, file_id + ".wav")) as clip:
        return clip.getnframes() / clip.getframerate()


def layout(recordings):
    """[(start s, file id, reference words)] over SECONDS: the recordings in turn,
    after pauses of PAUSE_SECONDS, and one placed across each 30 s cut."""
    lengths = {file_id: recording_seconds(file_id) for file_id, _ in recordings}
    length = lambda k: lengths[recordings[k % len(recordings)][0]]
    placed, at, n = [], 0.0, 0

    def place(start):
        nonlocal at, n
        file_id, words = recordings[n % len(recordings)]
        placed.append((start, file_id, words))
        at, n = start + lengths[file_id], n + 1

    cuts = [CLIP_SECONDS * k for k in range(1, int(SECONDS // CLIP_SECONDS))]
    for cut, share in zip(cuts, CUT_POINTS):
        # Recordings after the usual pause while the next could still start in time to cross the cut.
        while at + PAUSE_SECONDS + length(n) + PAUSE_SECONDS <= cut - share * length(n + 1):
            place(at + PAUSE_SECONDS)
        place(max(at + PAUSE_SECONDS, cut - share * length(n)))
    while at + PAUSE_SECONDS + length(n) <= SECONDS - 0.5:
        place(at + PAUSE_SECONDS)
    return placed


def crosses_a_cut(start, file_id):
    return any(start < cut < start + recording_seconds(file_id) for cut in range(30, int(SECONDS), 30))


def write_stream(placed, noise, seed, path):
    """The recordings at their places in SECONDS of 16 kHz mono, white noise mixed in at `noise` dBFS."""
    inputs, graph = [], []
    for index, (start, file_id, _) in enumerate(placed):
        inputs += ["-i", os.path.join(LIBRIVOX, file_id + ".wav")]
        graph.append(f"[{index}:a]adelay={round(start * 1000)}:all=1[r{index}]")
    mix = "".join(f"[r{index}]" for index in range(len(placed)))
    graph.append(f"anullsrc=r=16000:cl=mono,atrim=duration={SECONDS}[base]")
    sources = len(placed) + 1
    if noise is not None:
        graph.append(f"anoisesrc=r=16000:a={10 ** (noise / 20) * math.sqrt(3)}:c=white:seed={seed},atrim=duration={SECONDS}[noise]")
        mix += "[noise]"
        sources += 1
    graph.append(f"[base]{mix}amix=inputs={sources}:duration=first:normalize=0")
    subprocess.run(["ffmpeg", "-v", "error", "-y", *inputs, "-filter_complex", ";".join(graph),
                    "-ac", "1", "-ar", "16000", "-c:a", "pcm_s16le", path], check=True)


def run_measured(args, request=b""):
    """(standard output, (CPU seconds, peak resident MiB) of the process and of the tools it ran) of a
    process run to its end."""
    process = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    process.stdin.write(request)
    process.stdin.close()
    out = process.stdout.read()
    _, status, usage = os.wait4(process.pid, 0)
    process.returncode = os.waitstatus_to_exitcode(status)
    if process.returncode != 0:
        raise SystemExit(f"{' '.join(args[:3])} failed with status {process.returncode}")
    return out, (usage.ru_utime + usage.ru_stime, usage.ru_maxrss / 1024)


def worker_words(worker_dir, wav, folder):
    """(transcript items [(start, end, text)], (CPU s, peak MiB)) of one extract through a fresh worker."""
    request = json.dumps({"method": "extract", "path": wav, "directory": os.path.join(folder, "evidence"),
                          "title": os.path.basename(wav)}) + "\n"
    out, cost = run_measured([sys.executable, "-u", os.path.join(worker_dir, "media_worker.py")], request.encode())
    reply = json.loads(out)
    if not reply.get("ok"):
        raise SystemExit(f"extract failed: {reply.get('error')}")
    return [(s["start"], s["end"], s["text"]) for s in reply["result"]["segments"] if s["kind"] == "transcript"], cost


def whole_clip_words(wav):
    """(one item [(start, end, text)] per 30 s clip decoded whole, (CPU s, peak MiB)), in a process of its own."""
    out, cost = run_measured([sys.executable, os.path.abspath(__file__), "--whole-clips", wav])
    return json.loads(out), cost


def decode_whole_clips(wav):
    """Prints [(start, end, text)] per 30 s clip: each decoded whole by pocketsphinx with the
    worker's model and settings (its voice detection off), one decoder for the recording."""
    from pocketsphinx import Decoder
    config = Decoder.default_config()
    config.set_string("-hmm", os.path.join(MODEL, "en-us"))
    config.set_string("-lm", os.path.join(MODEL, "en-us.lm.bin"))
    config.set_string("-dict", os.path.join(MODEL, "cmudict-en-us.dict"))
    config.set_boolean("-remove_silence", False)
    config.set_string("-logfn", os.devnull)
    decoder = Decoder(config)
    with wave.open(wav) as clip:
        pcm = clip.readframes(clip.getnframes())
    step, items = int(CLIP_SECONDS * 32000), []
    for first in range(0, len(pcm), step):
        decoder.start_utt()
        decoder.process_raw(pcm[first:first + step], False, True)
        decoder.end_utt()
        words = [s.word for s in decoder.seg() if not s.word.startswith(("<", "[", "+"))]
        items.append((first / 32000, (first + step) / 32000, " ".join(w.split("(")[0] for w in words)))
    print(json.dumps(items))


def recall(placed, items):
    """Words right / reference words over all the recordings, those across a cut and the others."""
    reference, owner = [], []
    for index, (_, _, words) in enumerate(placed):
        reference += words
        owner += [index] * len(words)
    hypothesis = [word for _, _, text in items for word in text.split()]
    errors, _, pairs = alignment(reference, hypothesis)
    right = [0] * len(placed)
    for j, i in pairs.items():
        if reference[i] == hypothesis[j]:
            right[owner[i]] += 1
    crossing = [crosses_a_cut(start, file_id) for start, file_id, _ in placed]
    sizes = [len(words) for _, _, words in placed]
    part = lambda keep: (sum(r for r, k in zip(right, crossing) if k == keep), sum(n for n, k in zip(sizes, crossing) if k == keep))
    return {"all": (sum(right), len(reference)), "across": part(True), "elsewhere": part(False),
            "errors": (errors, len(reference))}


def timing(placed, said, items):
    """(start, start minus the forced-aligned start of the reference word it begins on) of each
    transcript item that begins on a reference word."""
    reference, when = [], []
    for start, file_id, words in placed:
        reference += words
        when += [start + at for at in said[file_id]]
    hypothesis, firsts = [], []
    for _, _, text in items:
        firsts.append(len(hypothesis))
        hypothesis += text.split()
    _, _, pairs = alignment(reference, hypothesis)
    return [(item[0], item[0] - when[pairs[first]]) for item, first in zip(items, firsts) if first in pairs]


def fraction(pair):
    return f"{pair[0]}/{pair[1]} ({pair[0] / pair[1]:.2f})"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--worker", default=os.path.join(ROOT, "worker"))
    parser.add_argument("--baseline", help="an older worker folder, measured side by side")
    parser.add_argument("--noise", nargs="+", type=lambda level: None if level == "none" else float(level),
                        default=NOISE_LEVELS, help='the noise levels to measure, in dBFS, or "none"')
    parser.add_argument("--whole-clips", help=argparse.SUPPRESS)
    options = parser.parse_args()
    if options.whole_clips:
        return decode_whole_clips(options.whole_clips)
    if not os.path.isdir(LIBRIVOX):
        print("speech recall: skipped (needs Debian's pocketsphinx-testdata: scripts/setup.sh --bench)")
        return
    workers = [("after", os.path.abspath(options.worker))]
    if options.baseline:
        workers.append(("before", os.path.abspath(options.baseline)))
    recordings = librivox_recordings()
    placed = layout(recordings)
    across = sum(1 for start, file_id, _ in placed if crosses_a_cut(start, file_id))
    print(f"speech recall: {len(placed)} LibriVox recordings over {SECONDS:.0f} s, {across} across a 30 s cut, "
          f"{sum(len(w) for _, _, w in placed)} reference words; workers: "
          + ", ".join(f"{name} {folder}" for name, folder in workers))
    said = {file_id: [start for start, _ in own] for (file_id, _), own in zip(recordings, forced_word_times(recordings))}
    names = [name for name, _ in workers] + ["whole clips"]
    streams = [(noise, seed) for noise in options.noise for seed in ([1] if noise is None else NOISE_SEEDS)]
    with tempfile.TemporaryDirectory(prefix="tavrinel-speech-recall-") as folder:
        jobs = {}
        with concurrent.futures.ThreadPoolExecutor(AT_ONCE) as pool:
            for noise, seed in streams:
                wav = os.path.join(folder, f"stream-{noise}-{seed}.wav")
                write_stream(placed, noise, seed, wav)
                for name, worker_dir in workers:
                    jobs[(noise, seed, name)] = pool.submit(worker_words, worker_dir, wav, tempfile.mkdtemp(dir=folder))
                jobs[(noise, seed, "whole clips")] = pool.submit(whole_clip_words, wav)
            for noise in options.noise:
                seeds = [seed for level, seed in streams if level == noise]
                level = "no noise" if noise is None else f"noise {noise:.0f} dBFS ({len(seeds)} noises)"
                for name in names:
                    runs = [jobs[(noise, seed, name)].result() for seed in seeds]
                    figures = [recall(placed, items) for items, _ in runs]
                    total = {key: tuple(map(sum, zip(*(f[key] for f in figures)))) for key in figures[0]}
                    each = "+".join(str(f["all"][0]) for f in figures)
                    line = (f"speech recall, {level}, {name}: words right {each + ' = ' if len(runs) > 1 else ''}"
                            f"{fraction(total['all'])}, across a cut {fraction(total['across'])}, "
                            f"elsewhere {fraction(total['elsewhere'])}, "
                            f"word error rate {100 * total['errors'][0] / total['errors'][1]:.0f}%, "
                            f"CPU {'+'.join(f'{cpu:.0f}' for _, (cpu, _) in runs)} s, "
                            f"peak RSS {'+'.join(f'{rss:.0f}' for _, (_, rss) in runs)} MiB")
                    if name != "whole clips":
                        items = runs[0][0]
                        offsets = timing(placed, said, items)
                        late = [offset for start, offset in offsets if start > 200]
                        line += (f"; first noise: {len(items)} transcript items, {len(offsets)} begin on a reference "
                                 f"word, their start minus its forced-aligned start: median "
                                 f"{statistics.median(o for _, o in offsets):+.2f} s, largest "
                                 f"{max((o for _, o in offsets), key=abs):+.2f} s, largest after 200 s "
                                 f"{max(late, key=abs, default=0):+.2f} s")
                    print(line, flush=True)


if __name__ == "__main__":
    main()
