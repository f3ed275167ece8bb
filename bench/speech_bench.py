"""Speech and video work of the stand-in worker (worker/media_worker.py, the
package beside it and its recogniser, worker/speech_recognizer.py):

- the recogniser's speed and word accuracy on sentences spoken by espeak-ng;
- on the LibriVox recordings of Debian's pocketsphinx-testdata, how far the
  start of the evidence item that holds a spoken word lies from the moment the
  word is really said (found by forced alignment of the reference transcript),
  and the CPU time of a whole extraction per second of audio;
- seconds of a whole extraction per minute of video, for a slide talk and for a
  moving test pattern.

Run with Debian's Python, from the repository root:
    /usr/bin/python3 bench/speech_bench.py [--worker DIR]
DIR is the worker folder to measure, holding media_worker.py and
speech_recognizer.py (default: worker/), so an older worker can be measured
side by side.
"""

import argparse
import json
import os
import random
import resource
import statistics
import subprocess
import sys
import tempfile
import time
import wave

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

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
LIBRIVOX = "/usr/share/pocketsphinx/test/data/librivox"
MODEL = "/usr/share/pocketsphinx/model/en-us"
PAUSE_SECONDS = 1.5        # between the LibriVox recordings in the test stream
ROOM_NOISE = "0.006"       # amplitude of the white noise in the pauses (about -50 dBFS)
FONT = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf"
SLIDES = ["QUARTERLY ROADMAP", "PRICING TIERS", "HIRING PLAN", "BUDGET 2025", "OPEN QUESTIONS", "THANK YOU"]


def words(text):
    return [word.strip(".,").lower() for word in text.split() if word.strip(".,")]


def alignment(reference, hypothesis):
    """The best word alignment: (errors, hits, pairs), where pairs maps each
    hypothesis index to the reference index it matches or replaces."""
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
    pairs, i, j = {}, len(reference), len(hypothesis)
    while i > 0 and j > 0:
        same = reference[i - 1] == hypothesis[j - 1]
        diagonal = cost[i - 1][j - 1]
        if cost[i][j] == (diagonal[0] + (0 if same else 1), diagonal[1] - (1 if same else 0)):
            pairs[j - 1] = i - 1
            i, j = i - 1, j - 1
        elif cost[i][j] == (cost[i - 1][j][0] + 1, cost[i - 1][j][1]):
            i -= 1
        else:
            j -= 1
    errors, hits = cost[-1][-1]
    return errors, -hits, pairs


def run(args, **kwargs):
    return subprocess.run(args, check=True, **kwargs)


def spoken_pcm(text, voice, folder):
    """16 kHz mono 16-bit samples of espeak-ng saying `text`, converted as the worker does."""
    wav = os.path.join(folder, "sentence.wav")
    run(["espeak-ng", "-v", voice, "-s", RATE, "-w", wav, text])
    return run(["ffmpeg", "-v", "error", "-i", wav, "-ac", "1", "-ar", "16000", "-f", "s16le", "-"],
               capture_output=True).stdout


def extract(worker_dir, path, folder, keep=False):
    """One "extract" through a fresh worker process: (result, wall s, CPU s of the worker and its tools).
    The evidence folder is removed afterwards unless `keep` is set."""
    request = json.dumps({"method": "extract", "path": path, "directory": os.path.join(folder, "evidence"),
                          "title": os.path.basename(path)})
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    started = time.perf_counter()
    done = run([sys.executable, "-u", os.path.join(worker_dir, "media_worker.py")],
               input=(request + "\n").encode(), capture_output=True)
    wall = time.perf_counter() - started
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    reply = json.loads(done.stdout)
    if not reply.get("ok"):
        raise SystemExit(f"extract failed: {reply.get('error')}")
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    if not keep:
        run(["rm", "-rf", os.path.join(folder, "evidence")])
    return reply["result"], wall, cpu


# ---------------------------------------------------------------- espeak-ng sentences


def recogniser_figures(worker_dir, folder):
    try:
        from stand_in.speech_recognizer import SpeechRecognizer
    except ImportError:  # a worker from before the package
        from speech_recognizer import SpeechRecognizer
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
            audio += len(pcm) / 32000
            reference = words(sentence)
            sentence_errors, sentence_hits, _ = alignment(reference, words(heard))
            reference_words += len(reference)
            errors += sentence_errors
            hits += sentence_hits
            if voice == VOICES[0]:
                print(f"  said:  {sentence}\n  heard: {heard}")
        print(f"speech: voice {voice}, {len(SENTENCES)} sentences, {audio:.1f} s of audio: "
              f"{cpu / audio:.3f} s CPU and {wall / audio:.3f} s wall per second of audio; "
              f"words right {hits}/{reference_words} ({100 * hits / reference_words:.0f}%), "
              f"word error rate {100 * errors / reference_words:.0f}%")

    wav = os.path.join(folder, "talk.wav")
    run(["espeak-ng", "-v", VOICES[0], "-s", RATE, "-w", wav, " ".join(SENTENCES * 2)])
    result, wall, cpu = extract(worker_dir, wav, folder)
    duration = result["coverage"]["duration"]
    print(f"speech: extract of {duration:.1f} s of espeak-ng speech ({len(result['segments'])} items) through a "
          f"fresh worker: {wall:.2f} s wall, {cpu:.2f} s CPU with ffmpeg ({cpu / duration:.3f} s CPU per second "
          f"of audio); {result['coverage']['transcription']}")


# ---------------------------------------------------------------- LibriVox: where a word is said


def librivox_recordings():
    """(file id, reference words) of each recording, in the order of `fileids`."""
    references = {}
    with open(os.path.join(LIBRIVOX, "transcription")) as listing:
        for line in listing:
            text, file_id = line.rsplit("(", 1)
            references[file_id.strip().rstrip(")")] = [w for w in text.split() if w not in ("<s>", "</s>")]
    with open(os.path.join(LIBRIVOX, "fileids")) as ids:
        return [(file_id, references[file_id]) for file_id in (line.strip() for line in ids) if file_id]


def forced_word_times(recordings):
    """When each reference word is said in its own recording, (start, end) in
    seconds, by decoding it against a grammar of exactly its reference transcript."""
    from pocketsphinx import Decoder
    config = Decoder.default_config()
    config.set_string("-hmm", os.path.join(MODEL, "en-us"))
    config.set_string("-dict", os.path.join(MODEL, "cmudict-en-us.dict"))
    config.set_boolean("-remove_silence", False)
    config.set_string("-logfn", os.devnull)
    decoder = Decoder(config)
    starts = []
    for file_id, reference in recordings:
        decoder.set_jsgf_string(file_id, "#JSGF V1.0;\ngrammar align;\npublic <s> = " + " ".join(reference) + " ;\n")
        decoder.set_search(file_id)
        with wave.open(os.path.join(LIBRIVOX, file_id + ".wav")) as clip:
            pcm = clip.readframes(clip.getnframes())
        decoder.start_utt()
        decoder.process_raw(pcm, False, True)
        decoder.end_utt()
        said = [(s.start_frame / 100, (s.end_frame + 1) / 100) for s in decoder.seg() if not s.word.startswith(("<", "["))]
        if len(said) != len(reference):
            raise SystemExit(f"forced alignment of {file_id} gave {len(said)} of {len(reference)} words")
        starts.append(said)
    return starts


def librivox_stream(recordings, folder):
    """All recordings in one 16 kHz WAV, each after PAUSE_SECONDS of room noise
    (the same noise at every run); returns (path, the offset of each recording in it)."""
    inputs, offsets, at = [], [], 0.0
    for index, (file_id, _) in enumerate(recordings):
        inputs += ["-f", "lavfi", "-t", str(PAUSE_SECONDS), "-i", f"anoisesrc=r=16000:a={ROOM_NOISE}:c=white:seed={index + 1}"]
        inputs += ["-i", os.path.join(LIBRIVOX, file_id + ".wav")]
        at += PAUSE_SECONDS
        offsets.append(at)
        with wave.open(os.path.join(LIBRIVOX, file_id + ".wav")) as clip:
            at += clip.getnframes() / clip.getframerate()
    path = os.path.join(folder, "librivox.wav")
    streams = "".join(f"[{i}:a]" for i in range(2 * len(recordings)))
    run(["ffmpeg", "-v", "error", "-y", *inputs, "-filter_complex",
         f"{streams}concat=n={2 * len(recordings)}:v=0:a=1", "-ac", "1", "-ar", "16000", "-c:a", "pcm_s16le", path])
    return path, offsets


def librivox_figures(worker_dir, folder):
    if not os.path.isdir(LIBRIVOX):
        print("speech: LibriVox figures skipped (needs Debian's pocketsphinx-testdata: scripts/setup.sh --bench)")
        return
    recordings = librivox_recordings()
    times = forced_word_times(recordings)
    starts = [[start for start, _ in own] for own in times]
    path, offsets = librivox_stream(recordings, folder)
    said = [offset + start for offset, own in zip(offsets, starts) for start in own]
    said_end = [offset + end for offset, own in zip(offsets, times) for _, end in own]
    reference = [word for _, words_of in recordings for word in words_of]
    result, wall, cpu = extract(worker_dir, path, folder)
    duration = result["coverage"]["duration"]
    items = result["segments"]
    transcripts = [i for i in items if i["kind"] == "transcript"]
    anchors = transcripts or [i for i in items if i["kind"] == "audio"]

    # Per recording: the item that a search hit on its first word would name,
    # and how far that item's start lies from the moment the word is said.
    first_word = [offset + own[0] for offset, own in zip(offsets, starts)]
    distances = []
    for at in first_word:
        holding = [a for a in anchors if a["start"] <= at < a["end"]] or \
                  sorted(anchors, key=lambda a: abs(a["start"] - at))[:1]
        distances.append(abs(holding[0]["start"] - at))
    print(f"speech: LibriVox, {len(recordings)} recordings in {duration:.1f} s with {PAUSE_SECONDS} s pauses: "
          f"{len(anchors)} {'transcript segments' if transcripts else 'audio clips (no transcript items)'}; "
          f"start of the item holding each recording's first word vs when it is said: "
          f"median {statistics.median(distances):.2f} s, max {max(distances):.2f} s "
          f"({', '.join(f'{d:.2f}' for d in distances)})")

    # Per segment: its start vs when its first word is said, the word found by
    # aligning all recognised words to the reference word order. A worker
    # without transcript items puts the words in its clips' texts.
    heard = transcripts or [a for a in anchors if not a["text"].startswith("Audio of ")]
    hypothesis, firsts = [], []
    for segment in heard:
        firsts.append(len(hypothesis))
        hypothesis += segment["text"].split()
    errors, hits, pairs = alignment(reference, hypothesis)
    print(f"speech: LibriVox words right {hits}/{len(reference)}, word error rate {100 * errors / len(reference):.0f}%")
    if transcripts:
        offsets_s = [segment["start"] - said[pairs[first]] for segment, first in zip(transcripts, firsts)
                     if first in pairs]
        lasts = [first + len(segment["text"].split()) - 1 for segment, first in zip(transcripts, firsts)]
        ends = [segment["end"] - said_end[pairs[last]] for segment, last in zip(transcripts, lasts)
                if last in pairs and reference[pairs[last]] == hypothesis[last]]
        print(f"speech: LibriVox segments: {len(offsets_s)} of {len(transcripts)} begin on a word of the reference; "
              f"segment start minus forced-aligned word start: median {statistics.median(offsets_s):+.2f} s, "
              f"largest {max(offsets_s, key=abs):+.2f} s; {len(ends)} end on a reference word heard right, "
              f"segment end minus its forced-aligned end: median {statistics.median(ends):+.2f} s, "
              f"from {min(ends):+.2f} to {max(ends):+.2f} s")
    print(f"speech: LibriVox extract through a fresh worker: {wall:.2f} s wall, {cpu:.2f} s CPU with ffmpeg "
          f"({cpu / duration:.3f} s CPU per second of audio)")


# ---------------------------------------------------------------- video


def slide_talk(folder, seconds=60):
    """A video of slides with large words, each held for 10 seconds, no sound."""
    inputs, held = [], seconds / len(SLIDES)
    for index, words_on in enumerate(SLIDES):
        image = os.path.join(folder, f"slide{index}.png")
        run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "color=c=white:s=1280x720", "-frames:v", "1",
             "-vf", f"drawtext=fontfile={FONT}:text={words_on}:fontsize=80:fontcolor=black:x=80:y=300", image])
        inputs += ["-loop", "1", "-t", str(held), "-i", image]
    path = os.path.join(folder, "slides.mp4")
    streams = "".join(f"[{i}]" for i in range(len(SLIDES)))
    run(["ffmpeg", "-v", "error", "-y", *inputs, "-filter_complex",
         f"{streams}concat=n={len(SLIDES)}:v=1:a=0,format=yuv420p", "-r", "25", path])
    return path


def test_pattern(folder, seconds=60):
    path = os.path.join(folder, "pattern.mp4")
    run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", f"testsrc=size=1280x720:rate=25:duration={seconds}",
         "-pix_fmt", "yuv420p", path])
    return path


def video_figures(worker_dir, folder):
    for name, path in (("slide talk (6 slides)", slide_talk(folder)), ("moving test pattern", test_pattern(folder))):
        result, wall, cpu = extract(worker_dir, path, folder)
        minutes = result["coverage"]["duration"] / 60
        kinds = {}
        for entry in result["segments"]:
            kinds[entry["kind"]] = kinds.get(entry["kind"], 0) + 1
        read = [entry["text"] for entry in result["segments"] if entry["kind"] == "ocr"]
        exact = f"; slides read word for word: {sum(text in SLIDES for text in read)} of {len(SLIDES)}" if "slide" in name else ""
        print(f"video: {name}, {60 * minutes:.0f} s at 1280x720: {wall / minutes:.1f} s wall and {cpu / minutes:.1f} s "
              f"CPU per minute of video; items {kinds}; ocr: {result['coverage']['ocr']}{exact}")


# ---------------------------------------------------------------- text that is not there


def speckled(path, width, height, specks, seed):
    """A blank page as a scanner sees it: light grey paper, dark specks of random size (JPEG)."""
    rng = random.Random(seed)
    pixels = bytearray([245]) * (width * height)
    for _ in range(specks):
        cx, cy = rng.uniform(0, width), rng.uniform(0, height)
        rx, ry = rng.uniform(1.5, 5), rng.uniform(1.5, 5)
        grey = rng.randrange(20, 120)
        for y in range(max(0, int(cy - ry)), min(height, int(cy + ry) + 1)):
            for x in range(max(0, int(cx - rx)), min(width, int(cx + rx) + 1)):
                if ((x - cx) / rx) ** 2 + ((y - cy) / ry) ** 2 <= 1:
                    pixels[y * width + x] = grey
    run(["ffmpeg", "-v", "error", "-y", "-f", "rawvideo", "-pix_fmt", "gray", "-s", f"{width}x{height}", "-i", "-",
         "-q:v", "3", path], input=bytes(pixels))


def scanned_pdf(pages, path, colour=False):
    """A PDF whose Letter pages each hold only a JPEG, as a scanner makes them
    (grey JPEGs, or colour ones with `colour`)."""
    objects = []
    add = lambda body: objects.append(body) or len(objects)
    kids = []
    for jpeg in pages:
        with open(jpeg, "rb") as handle:
            data = handle.read()
        width, height = 1275, 1650  # Letter at 150 dpi, as speckled() makes them
        image = add(b"<< /Type /XObject /Subtype /Image /Width %d /Height %d /ColorSpace /%s "
                    b"/BitsPerComponent 8 /Filter /DCTDecode /Length %d >>\nstream\n"
                    % (width, height, b"DeviceRGB" if colour else b"DeviceGray", len(data))
                    + data + b"\nendstream")
        content = b"q 612 0 0 792 0 0 cm /Im0 Do Q"
        stream = add(b"<< /Length %d >>\nstream\n" % len(content) + content + b"\nendstream")
        kids.append(add(b"<< /Type /Page /Parent PARENT /MediaBox [0 0 612 792] /Contents %d 0 R "
                        b"/Resources << /XObject << /Im0 %d 0 R >> >> >>" % (stream, image)))
    tree = add(b"<< /Type /Pages /Kids [" + b" ".join(b"%d 0 R" % k for k in kids) + b"] /Count %d >>" % len(kids))
    catalog = add(b"<< /Type /Catalog /Pages %d 0 R >>" % tree)
    out, offsets = bytearray(b"%PDF-1.4\n"), []
    for number, body in enumerate(objects, 1):
        offsets.append(len(out))
        out += b"%d 0 obj\n" % number + body.replace(b"PARENT", b"%d 0 R" % tree) + b"\nendobj\n"
    xref = len(out)
    out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objects) + 1)
    out += b"".join(b"%010d 00000 n \n" % offset for offset in offsets)
    out += b"trailer\n<< /Size %d /Root %d 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objects) + 1, catalog, xref)
    with open(path, "wb") as handle:
        handle.write(out)


def ocr_figures(worker_dir, folder):
    """What tesseract's reading of specks becomes: items from blank scanned pages and speckled pictures."""
    pages = []
    for specks, seed in ((300, 3), (300, 6), (600, 4), (600, 6)):
        pages.append(os.path.join(folder, f"blank-{len(pages)}.jpg"))
        speckled(pages[-1], 1275, 1650, specks, seed)
    pdf = os.path.join(folder, "blank.pdf")
    scanned_pdf(pages, pdf)
    result, _, _ = extract(worker_dir, pdf, folder)
    junk = [entry["text"] for entry in result["segments"] if entry["kind"] == "ocr"]
    print(f"ocr: 4 blank scanned pages with specks: {len(junk)} ocr items {junk}; ocr: {result['coverage']['ocr']}")
    found = []
    for seed in range(1, 9):
        picture = os.path.join(folder, f"dust-{seed}.jpg")
        speckled(picture, 900, 260, 100, seed)
        result, _, _ = extract(worker_dir, picture, folder)
        if result["coverage"]["ocr"] == "text found":
            found.append(result["segments"][0]["text"])
    print(f"ocr: 8 speckled pictures of 900x260: text found on {len(found)} {found}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--worker", default=os.path.join(ROOT, "worker"),
                        help="the worker folder to measure (media_worker.py and what it imports)")
    worker_dir = os.path.abspath(parser.parse_args().worker)
    sys.path.insert(0, worker_dir)
    print(f"measuring the worker in {worker_dir}")
    with tempfile.TemporaryDirectory(prefix="tavrinel-speech-bench-") as folder:
        recogniser_figures(worker_dir, folder)
        librivox_figures(worker_dir, folder)
        video_figures(worker_dir, folder)
        ocr_figures(worker_dir, folder)


if __name__ == "__main__":
    main()
