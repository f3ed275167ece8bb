#!/usr/bin/env python3
"""Tavrinel's local model worker (stand-in edition, Python standard library only).

The engine starts this script with `python -u media_worker.py` and talks to it
over standard input and output: one JSON request per line in, exactly one JSON
reply per line out, in order:

    {"ok": true, "result": ...}    or    {"ok": false, "error": "<sentence>"}

Nothing else is written to standard output; diagnostics go to standard error.
The worker serves requests until its standard input closes.

Methods:
  "query"   {"query": text}  ->  {"vector": [768 numbers]}
  "extract" {"path", "directory", "title"}  ->  {"segments": [...], "coverage": {...}}

No neural model ships with this edition. Embeddings are deterministic hashed
features (word unigrams and character trigrams, signed, L2-normalised), so texts
that share words land near each other and the engine's hybrid search is
meaningful. Audio (and the sound of videos) is cut into 30-second clips that
carry a description of their times; the words that the offline recogniser
pocketsphinx hears in a clip (speech_recognizer.py) become "transcript" items,
one per stretch of speech, timed by the words, when Debian's
python3-pocketsphinx and pocketsphinx-en-us are installed for the Python that
runs this script; without them there are no transcripts, and the coverage
report says why. Videos also give a frame every 2 seconds; the text that
tesseract reads on them becomes "ocr" items, each frame that looks like the
last one read being skipped, so a slide held for a minute is read once.
Media work is done by the tools pdftotext, pdfinfo, pdftoppm, tesseract, ffmpeg
and ffprobe when they are on the PATH; each is run with an argument list, never
through a shell, and the title is never part of a command. A missing tool makes
its part of the coverage say so.
"""

import ctypes
import hashlib
import html.parser
import json
import math
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import wave
import xml.etree.ElementTree as ElementTree
import zipfile

from speech_recognizer import DESCRIPTION as RECOGNISER, SpeechFailed, SpeechUnavailable, Word, shared_recognizer

DIMENSIONS = 768
PDF_PAGE_LIMIT = 30
MEDIA_SECONDS = 240.0
AUDIO_CLIP_SECONDS = 30.0
TRANSCRIPT_PAUSE_SECONDS = 0.5
TRANSCRIPT_MAX_SECONDS = 15.0
FRAME_INTERVAL_SECONDS = 2.0
# Video frames are compared as small grey thumbnails: a frame is read again only
# when enough of it changed, so a slide held for a minute is read once.
THUMB_WIDTH, THUMB_HEIGHT = 64, 36
CHANGED_LEVEL = 16       # a thumbnail pixel changed when its grey level moved more than this
CHANGED_SHARE = 0.005    # and a frame changed when more than this share of pixels did
OCR_AT_ONCE = max(1, min(4, os.cpu_count() or 1))
MAX_TEXT_CHARS = 2_000_000
PASSAGE_WORDS = 250
PASSAGE_MAX_WORDS = 400
TOOL_TIMEOUT_SECONDS = 240
NO_TRANSCRIPT = "No transcript: speech transcription is not available on this machine."
NOTHING_HEARD = "No transcript: no speech was recognised in this clip."
CLIP_FAILED = "No transcript: speech recognition failed on this clip."
NO_SOUND = "Cannot read the audio of this file: it holds no sound (the recording is empty)."

TEXT_EXTENSIONS = {"md", "py", "rs", "txt", "csv", "log", "json", "html"}
IMAGE_EXTENSIONS = {"png", "jpg", "jpeg", "gif", "webp"}
VIDEO_EXTENSIONS = {"mp4", "mov", "mkv", "webm"}
AUDIO_EXTENSIONS = {"wav", "mp3", "m4a", "ogg", "flac"}

WORD_RE = re.compile(r"\w+", re.UNICODE)


class WorkerError(Exception):
    """A failure whose message is shown to the user as it is."""


def log(message):
    print(f"media_worker: {message}", file=sys.stderr, flush=True)


# ---------------------------------------------------------------- embedding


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


# ---------------------------------------------------------------- helpers


def item(kind, text, page=None, start=None, end=None, artifact=None):
    entry = {"kind": kind, "text": text, "vector": embed(text)}
    if page is not None:
        entry["page"] = page
    if start is not None:
        entry["start"] = round(start, 3)
    if end is not None:
        entry["end"] = round(end, 3)
    if artifact is not None:
        entry["artifact"] = artifact
    return entry


def base_coverage():
    return {
        "text_truncated": False,
        "pages_total": None,
        "pages_processed": None,
        "duration": None,
        "processed_until": None,
        "transcription": None,
        "ocr": None,
        "notes": [],
    }


def clock(seconds):
    seconds = int(seconds)
    return f"{seconds // 60:02d}:{seconds % 60:02d}"


def tool(name):
    return shutil.which(name)


def tool_environment():
    env = dict(os.environ)
    # tesseract's OpenMP threads fight over small images: one thread is ~20x faster here.
    env.setdefault("OMP_THREAD_LIMIT", "1")
    return env


_PR_SET_PDEATHSIG = 1


def _die_with(worker_pid):
    """Runs in the tool's child before exec: the kernel kills the tool when this
    worker dies, so a worker killed outright (itself killed with the engine)
    leaves no ffmpeg or tesseract running on. Best effort off Linux."""
    def arrange():
        try:
            ctypes.CDLL(None, use_errno=True).prctl(_PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)
        except (OSError, AttributeError):
            return
        # The worker may have died before the request was made.
        if os.getppid() != worker_pid:
            os._exit(1)
    return arrange


def run_tool(args, timeout=TOOL_TIMEOUT_SECONDS):
    """Runs a media tool from an argument list (never a shell); returns (status, stdout, stderr)."""
    try:
        # preexec_fn is safe here: the worker runs a single thread.
        done = subprocess.run(args, stdin=subprocess.DEVNULL, capture_output=True, timeout=timeout,
                              env=tool_environment(), preexec_fn=_die_with(os.getpid()))
    except subprocess.TimeoutExpired:
        return None, b"", b"timed out"
    except OSError as error:
        return None, b"", str(error).encode()
    return done.returncode, done.stdout, done.stderr


# What a tool's complaint means, in words a person understands: the first
# pattern that matches one of its lines gives the words, and that line is the
# detail quoted after them. Tools print warnings before the cause (pdfinfo's
# "May not be a PDF file" comes before its errors), so every line is looked at.
PDF_CAUSES = [
    (re.compile(r"incorrect password|encrypted", re.I), "it is protected by a password"),
    (re.compile(r"may not be a pdf file", re.I), "it is not a PDF file"),
    (re.compile(r"trailer|xref|damaged|end of file|startxref|unexpected eof", re.I), "it is damaged or incomplete"),
]


def media_causes(noun):
    """The causes for a video, an audio file or an image ("video file", "audio file", "image file")."""
    article = "an" if noun[0] in "aeiou" else "a"
    return [
        (re.compile(r"moov atom not found|no 'data' tag|invalid data found|could not find codec|"
                    r"truncat|end of file|header|corrupt|unsupported|invalid argument", re.I),
         f"it is damaged or not {article} {noun}"),
    ]


_TOOL_LINE_NOISE = re.compile(r"^\[[^\]]*@ 0x[0-9a-f]+\]\s*")  # ffmpeg's "[mov,mp4,... @ 0x55...] "


def tool_lines(err, path):
    """The lines a tool printed, without ffmpeg's component prefixes or the
    file's own path before a message."""
    lines = []
    for line in err.decode("utf-8", "replace").splitlines():
        line = _TOOL_LINE_NOISE.sub("", line.strip())
        if path and line.startswith(path + ": "):
            line = line[len(path) + 2:]
        if line:
            lines.append(line)
    return lines


def plain_error(what, tool_name, err, causes, path=None, fallback="it could not be read"):
    """"<what>: <the cause in plain words> (<tool> said "<the line naming it>")."
    The line is the one that names the cause, else the first that is not a
    warning, else the first."""
    lines = tool_lines(err, path)
    for pattern, words in causes:
        for line in lines:
            if pattern.search(line):
                return f"{what}: {words} ({tool_name} said \"{line.rstrip('.')}\")."
    errors = [line for line in lines if "warning" not in line.lower()]
    line = (errors or lines or [None])[0]
    if line is None:
        return f"{what}: {fallback}."
    return f"{what}: {fallback} ({tool_name} said \"{line.rstrip('.')}\")."


def looks_like_pdf(path):
    """PDF readers accept a little junk before the header, but no file without one."""
    with open(path, "rb") as handle:
        return b"%PDF-" in handle.read(1024)


def artifact_path(directory, name):
    os.makedirs(directory, exist_ok=True)
    return os.path.join(directory, name)


def _passage_units(text):
    """Paragraphs; a paragraph too long for one passage gives its lines, and a
    line too long gives runs of words. Each unit comes with the separator that
    joins it to the unit before it."""
    for paragraph in re.split(r"\n\s*\n", text):
        paragraph = paragraph.strip()
        if not paragraph:
            continue
        if len(paragraph.split()) <= PASSAGE_MAX_WORDS:
            yield paragraph, "\n\n"
            continue
        separator = "\n\n"
        for line in paragraph.splitlines():
            words = line.split()
            if len(words) <= PASSAGE_MAX_WORDS:
                if words:
                    yield line.strip(), separator
                    separator = "\n"
                continue
            for i in range(0, len(words), PASSAGE_WORDS):
                yield " ".join(words[i:i + PASSAGE_WORDS]), separator
                separator = "\n"


def passages(text):
    """Cuts text into passages of a few hundred words, on paragraph boundaries
    (line boundaries inside very long paragraphs, such as CSV files and logs)."""
    out, current, count = [], "", 0
    for unit, separator in _passage_units(text):
        words = len(unit.split())
        if current and count + words > PASSAGE_WORDS:
            out.append(current)
            current, count = "", 0
        current = current + separator + unit if current else unit
        count += words
    if current:
        out.append(current)
    return out


def recognised_text(raw):
    """tesseract's output tidied, or None when it holds no real text (fewer than
    three letters or digits: specks and lines read as punctuation)."""
    text = re.sub(r"[ \t]+", " ", raw.decode("utf-8", "replace")).strip()
    text = re.sub(r"\n\s*\n+", "\n\n", text)
    return text if len(re.findall(r"[^\W_]", text)) >= 3 else None


def ocr_text(image):
    """Text that tesseract recognises in an image, or None when it finds none."""
    status, out, _ = run_tool(["tesseract", image, "stdout"])
    if status != 0:
        return None
    return recognised_text(out)


def run_tools_at_once(commands, limit):
    """Runs each argument list as a process of its own, at most `limit` at a time
    (output goes to files the commands name); returns each one's exit status,
    None for one that could not start or ran out of time."""
    statuses = [None] * len(commands)
    waiting = list(enumerate(commands))
    running = []  # (index, process, deadline)
    try:
        while waiting or running:
            while waiting and len(running) < limit:
                index, args = waiting.pop(0)
                try:
                    process = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                               stderr=subprocess.DEVNULL, env=tool_environment(),
                                               preexec_fn=_die_with(os.getpid()))
                except OSError:
                    continue
                running.append((index, process, time.monotonic() + TOOL_TIMEOUT_SECONDS))
            still = []
            for index, process, deadline in running:
                status = process.poll()
                if status is not None:
                    statuses[index] = status
                elif time.monotonic() > deadline:
                    process.kill()
                    process.wait()
                else:
                    still.append((index, process, deadline))
            if len(still) == len(running):
                time.sleep(0.01)
            running = still
    finally:
        for _, process, _ in running:
            process.kill()
            process.wait()
    return statuses


def ocr_many(images, scratch):
    """The text recognised in each image (None where none), several tesseract
    processes at a time; their outputs go to files in `scratch`."""
    bases = [os.path.join(scratch, f"ocr-{index:05d}") for index in range(len(images))]
    statuses = run_tools_at_once([["tesseract", image, base] for image, base in zip(images, bases)],
                                 OCR_AT_ONCE)
    texts = []
    for status, base in zip(statuses, bases):
        text = None
        if status == 0:
            try:
                with open(base + ".txt", "rb") as output:
                    text = recognised_text(output.read())
            except OSError:
                text = None
        texts.append(text)
    return texts


def probe(path, what, noun):
    """Duration in seconds and the stream types of a media file, via ffprobe;
    `what` and `noun` name the file in an error ("Cannot read this video", "video")."""
    status, out, err = run_tool(["ffprobe", "-v", "error", "-show_entries", "format=duration:stream=codec_type",
                                 "-of", "json", path])
    if status != 0:
        raise WorkerError(plain_error(what, "ffprobe", err, media_causes(noun), path))
    info = json.loads(out.decode("utf-8", "replace") or "{}")
    try:
        duration = float(info.get("format", {}).get("duration"))
    except (TypeError, ValueError):
        duration = None
    kinds = {stream.get("codec_type") for stream in info.get("streams", [])}
    return duration, kinds


# ---------------------------------------------------------------- text kinds


class _TextFromHtml(html.parser.HTMLParser):
    BLOCKS = {"p", "div", "br", "li", "ul", "ol", "tr", "table", "section", "article", "header", "footer",
              "h1", "h2", "h3", "h4", "h5", "h6", "pre", "blockquote", "title"}

    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.parts, self.skip = [], 0

    def handle_starttag(self, tag, attrs):
        if tag in ("script", "style", "noscript", "template"):
            self.skip += 1
        elif tag in self.BLOCKS:
            self.parts.append("\n\n")

    def handle_endtag(self, tag):
        if tag in ("script", "style", "noscript", "template"):
            self.skip = max(0, self.skip - 1)
        elif tag in self.BLOCKS:
            self.parts.append("\n\n")

    def handle_data(self, data):
        if not self.skip:
            self.parts.append(data)


def read_text_file(path):
    """The file's text (at most MAX_TEXT_CHARS * 4 bytes of it) and whether bytes were left unread."""
    limit = MAX_TEXT_CHARS * 4
    with open(path, "rb") as handle:
        data = handle.read(limit + 1)
    return data[:limit].decode("utf-8-sig", "replace"), len(data) > limit


def docx_text(path):
    namespace = "{http://schemas.openxmlformats.org/wordprocessingml/2006/main}"
    try:
        with zipfile.ZipFile(path) as archive:
            if archive.getinfo("word/document.xml").file_size > 256 * 1024 * 1024:
                raise WorkerError("Cannot read this Word document: its text part is too large.")
            with archive.open("word/document.xml") as document:
                root = ElementTree.parse(document).getroot()
    except (zipfile.BadZipFile, KeyError, ElementTree.ParseError):
        raise WorkerError("Cannot read this Word document: it is not a valid .docx file.")
    paragraphs = []
    for paragraph in root.iter(namespace + "p"):
        pieces = []
        for node in paragraph.iter():
            if node.tag == namespace + "t" and node.text:
                pieces.append(node.text)
            elif node.tag in (namespace + "tab",):
                pieces.append("\t")
            elif node.tag in (namespace + "br", namespace + "cr"):
                pieces.append("\n")
        paragraphs.append("".join(pieces))
    return "\n\n".join(paragraphs)


def extract_text(path, extension, title):
    coverage = base_coverage()
    cut = False
    if extension == "docx":
        text = docx_text(path)
    else:
        text, cut = read_text_file(path)
        if extension == "html":
            parser = _TextFromHtml()
            parser.feed(text)
            parser.close()
            text = re.sub(r"[ \t\r\f\v]+", " ", "".join(parser.parts))
    if len(text) > MAX_TEXT_CHARS:
        text = text[:MAX_TEXT_CHARS]
        cut = True
    coverage["text_truncated"] = cut
    segments = [item("text", passage) for passage in passages(text)]
    return segments, coverage


# ---------------------------------------------------------------- PDF


def pdf_error(tool_name, err, path):
    causes = PDF_CAUSES
    if not looks_like_pdf(path):
        # Whatever the reader complained of first, this is the cause.
        causes = [(re.compile(r"may not be a pdf file", re.I), "it is not a PDF file"),
                  (re.compile(r"."), "it is not a PDF file")]
    return plain_error("Cannot read this PDF", tool_name, err, causes, path)


def pdf_page_count(path):
    if tool("pdfinfo"):
        status, out, err = run_tool(["pdfinfo", path])
        if status != 0:
            raise WorkerError(pdf_error("pdfinfo", err, path))
        match = re.search(rb"^Pages:\s+(\d+)", out, re.MULTILINE)
        if match:
            return int(match.group(1))
    return None


def extract_pdf(path, directory, title):
    coverage = base_coverage()
    total = pdf_page_count(path)
    texts = []
    if tool("pdftotext"):
        last = min(total, PDF_PAGE_LIMIT) if total else PDF_PAGE_LIMIT
        status, out, err = run_tool(["pdftotext", "-q", "-enc", "UTF-8", "-f", "1", "-l", str(last), path, "-"])
        if status != 0:
            raise WorkerError(pdf_error("pdftotext", err, path))
        texts = out.decode("utf-8", "replace").split("\f")
        # pdftotext ends every page with a form feed: drop the empty piece after the last.
        if texts and not texts[-1].strip() and (total is None or len(texts) > last):
            texts = texts[:-1]
        if total is None:
            total = len(texts)
    else:
        coverage["notes"].append("pdftotext is not installed, so the text layer was not read.")
    if total is None:
        raise WorkerError("Cannot read this PDF: the tools to read PDF files are not installed.")
    processed = min(total, PDF_PAGE_LIMIT)
    coverage["pages_total"] = total
    coverage["pages_processed"] = processed

    can_ocr = bool(tool("pdftoppm") and tool("tesseract"))
    ocr_ran = ocr_found = 0
    segments = []
    for number in range(1, processed + 1):
        text = texts[number - 1] if number - 1 < len(texts) else ""
        if text.strip():
            segments.extend(item("text", passage, page=number) for passage in passages(text))
            continue
        if not can_ocr:
            continue
        prefix = artifact_path(directory, f"page-{number:04d}")
        status, _, _ = run_tool(["pdftoppm", "-q", "-f", str(number), "-l", str(number), "-r", "150", "-jpeg",
                                 "-singlefile", path, prefix])
        image = prefix + ".jpg"
        if status != 0 or not os.path.exists(image):
            continue
        ocr_ran += 1
        recognised = ocr_text(image)
        if recognised:
            ocr_found += 1
            segments.append(item("ocr", recognised, page=number, artifact=image))
        else:
            os.remove(image)
    if can_ocr:
        coverage["ocr"] = (f"ran on {count(ocr_ran, 'page')} without a text layer, found text on {ocr_found}"
                           if ocr_ran else "not needed")
    else:
        coverage["ocr"] = "unavailable: pdftoppm or tesseract is not installed"
    return segments, coverage


# ---------------------------------------------------------------- images


def extract_image(path, directory, title):
    coverage = base_coverage()
    artifact = None
    if tool("ffmpeg"):
        target = artifact_path(directory, "image.jpg")
        status, _, err = run_tool(["ffmpeg", "-nostdin", "-v", "error", "-y", "-i", path, "-frames:v", "1",
                                   "-vf", "scale='min(1600,iw)':-2", "-q:v", "3", target])
        if status != 0 or not os.path.exists(target):
            raise WorkerError(plain_error("Cannot read this image", "ffmpeg", err, media_causes("image file"), path))
        artifact = target
    else:
        coverage["notes"].append("ffmpeg is not installed, so no preview image was made.")
    text = None
    if tool("tesseract"):
        text = ocr_text(artifact or path)
        coverage["ocr"] = "text found" if text else "no text found"
    else:
        coverage["ocr"] = "unavailable: tesseract is not installed"
    if not text:
        text = f"Image {title}"
    return [item("image", text, artifact=artifact)], coverage


# ---------------------------------------------------------------- audio and video


def count(number, noun):
    return f"{number} {noun}" if number == 1 else f"{number} {noun}s"


class ClipTranscriber:
    """Runs the process's speech recogniser over the audio clips of one source
    and keeps count, so that the coverage's `transcription` says what ran."""

    def __init__(self):
        self.recognizer, self.problem = shared_recognizer()
        self.clips = self.recognised = self.failed = self.segments = 0
        self.failure = None

    def clip_words(self, wav, offset):
        """The words recognised in a 16 kHz mono WAV clip that starts `offset`
        seconds into the source, with their times in the source; None when the
        clip could not be transcribed (the reason is kept for the coverage)."""
        self.clips += 1
        if self.recognizer is None:
            return None
        try:
            words = self.recognizer.words_in_wav(wav)
        except SpeechFailed as error:
            log(f"speech recognition failed on {os.path.basename(wav)}: {error}")
            self.failed += 1
            self.failure = error
            return None
        if words:
            self.recognised += 1
        return [Word(word.text, offset + word.start, offset + word.end) for word in words]

    def missing_reason(self, words):
        """Why a clip that gave these words (None: not transcribed) has no transcript."""
        if words is None:
            return NO_TRANSCRIPT if isinstance(self.problem, SpeechUnavailable) else CLIP_FAILED
        return NOTHING_HEARD

    def report(self, notes):
        """The coverage's `transcription`; adds a note when recognition failed."""
        if isinstance(self.problem, SpeechUnavailable):
            return f"unavailable: {self.problem}, so audio is indexed without a transcript"
        if self.problem is not None or (self.clips and self.failed == self.clips):
            # The client shows "failed" as such: the reason goes to the notes.
            notes.append(f"Speech transcription failed: {self.problem or self.failure}.")
            return "failed"
        if not self.clips:
            return "not run: no audio clips were made"
        text = (f"{RECOGNISER}: speech recognised in {self.recognised} of {count(self.clips, 'clip')}, "
                f"{count(self.segments, 'transcript segment')}; "
                "accuracy is limited, so words may be wrong or missing")
        if self.failed:
            notes.append(f"Speech transcription failed on {count(self.failed, 'clip')}: {self.failure}.")
            text += f"; {count(self.failed, 'clip')} could not be decoded"
        return text


def speech_stretches(words):
    """Groups timed words into stretches of speech: a new stretch begins after a
    pause of TRANSCRIPT_PAUSE_SECONDS or more, or where the stretch would grow
    past TRANSCRIPT_MAX_SECONDS. Returns lists of words."""
    stretches = []
    for word in words:
        current = stretches[-1] if stretches else None
        if (current is None or word.start - current[-1].end >= TRANSCRIPT_PAUSE_SECONDS
                or word.end - current[0].start > TRANSCRIPT_MAX_SECONDS):
            stretches.append([word])
        else:
            current.append(word)
    return stretches


def transcript_items(words, clip_end):
    """One "transcript" item per stretch of speech, timed by its words (never past
    the clip's end). A transcript has no artifact: its clip item holds the sound."""
    segments = []
    for stretch in speech_stretches(words):
        text = " ".join(word.text for word in stretch)
        segments.append(item("transcript", text, start=stretch[0].start, end=min(stretch[-1].end, clip_end)))
    return segments


def clip_seconds(wav):
    """How many seconds of sound a WAV clip holds: 0 for a missing or unreadable
    file, or one with a header and no samples (ffmpeg writes one for a source
    without sound)."""
    try:
        with wave.open(wav, "rb") as clip:
            return clip.getnframes() / clip.getframerate()
    except (OSError, EOFError, wave.Error, ZeroDivisionError):
        return 0.0


def audio_clips(path, directory, title, duration, transcriber, prefix="audio"):
    """WAV clips (16 kHz mono) of 30 seconds over the first 240 seconds, each
    described by its times, and the transcript segments of the speech in them;
    returns (items, processed_until)."""
    limit = min(duration, MEDIA_SECONDS) if duration else MEDIA_SECONDS
    segments, until, start, index = [], 0.0, 0.0, 0
    while start < limit:
        length = min(AUDIO_CLIP_SECONDS, limit - start)
        target = artifact_path(directory, f"{prefix}-{index:03d}.wav")
        status, _, err = run_tool(["ffmpeg", "-nostdin", "-v", "error", "-y", "-ss", f"{start:.3f}", "-t",
                                   f"{length:.3f}", "-i", path, "-vn", "-ac", "1", "-ar", "16000",
                                   "-c:a", "pcm_s16le", target])
        heard = clip_seconds(target) if status == 0 else None
        if not heard:
            if os.path.exists(target):
                os.remove(target)
            if index == 0 and status != 0:
                raise WorkerError(plain_error("Cannot read the audio of this file", "ffmpeg", err,
                                              media_causes("audio file"), path))
            if index == 0:
                raise WorkerError(NO_SOUND)
            break
        # Without a known duration the clip itself tells where the sound ends.
        end = start + (length if duration else min(length, heard))
        description = f"Audio of {title} from {clock(start)} to {clock(end)}."
        words = transcriber.clip_words(target, start)
        spoken = transcript_items(words or [], end)
        transcriber.segments += len(spoken)
        # The words are indexed once, in the transcript items; a clip without
        # any says why.
        text = description if spoken else f"{description} {transcriber.missing_reason(words)}"
        segments.append(item("audio", text, start=start, end=end, artifact=target))
        segments.extend(spoken)
        until, start, index = end, end, index + 1
    return segments, until


def extract_audio(path, directory, title):
    coverage = base_coverage()
    if not tool("ffmpeg"):
        coverage["transcription"] = "unavailable: ffmpeg is not installed, so audio is indexed without a transcript"
        coverage["notes"].append("ffmpeg is not installed, so no audio clips were made.")
        return [item("audio", f"Audio {title}")], coverage
    duration = None
    if tool("ffprobe"):
        duration, kinds = probe(path, "Cannot read this audio file", "audio file")
        if "audio" not in kinds:
            raise WorkerError("Cannot read this audio file: it holds no audio stream.")
    transcriber = ClipTranscriber()
    segments, until = audio_clips(path, directory, title, duration, transcriber)
    coverage["transcription"] = transcriber.report(coverage["notes"])
    coverage["duration"] = duration if duration is not None else until
    coverage["processed_until"] = until
    return segments, coverage


def same_picture(a, b):
    """Whether two grey thumbnails show the same picture, give or take
    compression noise and a blinking cursor."""
    changed = sum(1 for x, y in zip(a, b) if abs(x - y) > CHANGED_LEVEL)
    return changed <= CHANGED_SHARE * len(a)


def repeated_runs(thumbs):
    """Splits frames into runs that look like the first frame of the run, as
    lists of frame indexes. Each frame is compared with the last frame read, not
    the one just before it, so a slow fade still comes to count as a change."""
    runs = []
    for index, thumb in enumerate(thumbs):
        if runs and thumb is not None and thumbs[runs[-1][0]] is not None and same_picture(thumbs[runs[-1][0]], thumb):
            runs[-1].append(index)
        else:
            runs.append([index])
    return runs


def video_frames(path, directory, title, limit):
    """A JPEG frame every 2 seconds over the first `limit` seconds, as "frame"
    items, and the grey thumbnail of each frame (None where it is missing)."""
    os.makedirs(directory, exist_ok=True)
    # Frames go to a scratch folder inside the evidence folder first, so stale
    # frames of an earlier attempt can never be mistaken for new ones.
    scratch = tempfile.mkdtemp(prefix="frames-", dir=directory)
    thumbs_file = os.path.join(scratch, "thumbs.gray")
    # One decoding pass gives both the frames and their thumbnails.
    graph = (f"[0:v]fps=1/{FRAME_INTERVAL_SECONDS:g},split=2[big][small];"
             "[big]scale='min(960,iw)':-2[frames];"
             f"[small]scale={THUMB_WIDTH}:{THUMB_HEIGHT},format=gray[thumbs]")
    status, _, err = run_tool(["ffmpeg", "-nostdin", "-v", "error", "-y", "-t", f"{limit:.3f}", "-i", path,
                               "-filter_complex", graph,
                               "-map", "[frames]", "-q:v", "4", os.path.join(scratch, "%05d.jpg"),
                               "-map", "[thumbs]", "-f", "rawvideo", thumbs_file])
    names = sorted(name for name in os.listdir(scratch) if name.endswith(".jpg"))
    if status != 0 and not names:
        shutil.rmtree(scratch, ignore_errors=True)
        raise WorkerError(plain_error("Cannot read this video", "ffmpeg", err, media_causes("video file"), path))
    try:
        with open(thumbs_file, "rb") as handle:
            raw = handle.read()
    except OSError:
        raw = b""
    size = THUMB_WIDTH * THUMB_HEIGHT
    segments, thumbs = [], []
    for index, name in enumerate(names):
        at = index * FRAME_INTERVAL_SECONDS
        if at >= limit:
            os.remove(os.path.join(scratch, name))
            continue
        target = os.path.join(directory, f"frame-{index:04d}.jpg")
        os.replace(os.path.join(scratch, name), target)
        end = min(at + FRAME_INTERVAL_SECONDS, limit)
        segments.append(item("frame", f"Frame of {title} at {clock(at)}.", start=at, end=end, artifact=target))
        thumb = raw[index * size:(index + 1) * size]
        thumbs.append(thumb if len(thumb) == size else None)
    shutil.rmtree(scratch, ignore_errors=True)
    return segments, thumbs


def frame_text(frames, thumbs, directory):
    """"ocr" items for the text on the frames: each run of frames that look the
    same is read once, on its first frame, and its item spans the whole run.
    Returns (items, the coverage's `ocr`)."""
    if not frames:
        return [], "not run: no frames were made"
    if not tool("tesseract"):
        return [], "unavailable: tesseract is not installed"
    runs = repeated_runs(thumbs)
    scratch = tempfile.mkdtemp(prefix="ocr-", dir=directory)
    try:
        texts = ocr_many([frames[run[0]]["artifact"] for run in runs], scratch)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    segments = []
    for run, text in zip(runs, texts):
        if text:
            first, last = frames[run[0]], frames[run[-1]]
            segments.append(item("ocr", text, start=first["start"], end=last["end"], artifact=first["artifact"]))
    report = f"ran on {len(runs)} of {count(len(frames), 'frame')}"
    if len(runs) < len(frames):
        report += " (the others repeated the frame before)"
    return segments, f"{report}, found text on {len(segments)}"


def extract_video(path, directory, title):
    coverage = base_coverage()
    if not tool("ffmpeg"):
        coverage["transcription"] = "unavailable: ffmpeg is not installed, so audio is indexed without a transcript"
        coverage["ocr"] = "unavailable: ffmpeg is not installed, so no frames were read"
        coverage["notes"].append("ffmpeg is not installed, so no frames or audio clips were made.")
        return [item("frame", f"Video {title}")], coverage
    duration, kinds = probe(path, "Cannot read this video", "video file") if tool("ffprobe") else (None, {"video", "audio"})
    if "video" not in kinds and "audio" not in kinds:
        raise WorkerError("Cannot read this video: it holds neither pictures nor sound.")
    limit = min(duration, MEDIA_SECONDS) if duration else MEDIA_SECONDS
    # A container may hold only sound (or only pictures): each pass runs only on
    # what is there.
    if "video" in kinds:
        frames, thumbs = video_frames(path, directory, title, limit)
        on_screen, coverage["ocr"] = frame_text(frames, thumbs, directory)
        segments = frames + on_screen
    else:
        frames, segments = [], []
        coverage["ocr"] = "not needed: the file has no pictures"
    until = min(len(frames) * FRAME_INTERVAL_SECONDS, limit)
    if "audio" in kinds:
        transcriber = ClipTranscriber()
        try:
            clips, audio_until = audio_clips(path, directory, title, duration, transcriber)
        except WorkerError as error:
            if not segments:
                raise
            coverage["notes"].append(f"The sound was not indexed. {error}")
            clips, audio_until = [], 0.0
        segments.extend(clips)
        until = max(until, audio_until)
        coverage["transcription"] = transcriber.report(coverage["notes"])
    else:
        coverage["transcription"] = "not needed: the file has no sound"
    coverage["duration"] = duration if duration is not None else until
    coverage["processed_until"] = until
    return segments, coverage


# ---------------------------------------------------------------- methods


def extract(request):
    path, directory, title = request.get("path"), request.get("directory"), request.get("title")
    if not all(isinstance(value, str) for value in (path, directory, title)):
        raise WorkerError("The extract request needs the text fields path, directory and title.")
    if not os.path.isfile(path):
        raise WorkerError("The source file cannot be found.")
    directory = os.path.abspath(directory)
    extension = os.path.splitext(path)[1].lower().lstrip(".")
    try:
        if extension in TEXT_EXTENSIONS or extension == "docx":
            segments, coverage = extract_text(path, extension, title)
        elif extension == "pdf":
            segments, coverage = extract_pdf(path, directory, title)
        elif extension in IMAGE_EXTENSIONS:
            segments, coverage = extract_image(path, directory, title)
        elif extension in AUDIO_EXTENSIONS:
            segments, coverage = extract_audio(path, directory, title)
        elif extension in VIDEO_EXTENSIONS:
            segments, coverage = extract_video(path, directory, title)
        else:
            raise WorkerError(f"Files of type .{extension} cannot be indexed.")
    except OSError as error:
        raise WorkerError(f"Cannot read the source file: {error.strerror or error}.")
    return {"segments": segments, "coverage": coverage}


def query(request):
    text = request.get("query")
    if not isinstance(text, str):
        raise WorkerError("The query request needs a text field query.")
    return {"vector": embed(text)}


METHODS = {"extract": extract, "query": query}


def answer(line):
    try:
        request = json.loads(line)
    except ValueError:
        return {"ok": False, "error": "The request is not valid JSON."}
    if not isinstance(request, dict):
        return {"ok": False, "error": "The request is not a JSON object."}
    method = METHODS.get(request.get("method"))
    if method is None:
        return {"ok": False, "error": f"Unknown method {request.get('method')!r}."}
    try:
        return {"ok": True, "result": method(request)}
    except WorkerError as error:
        return {"ok": False, "error": str(error)}
    except Exception as error:  # the engine needs one reply line whatever happens
        log(f"{request.get('method')} failed: {error!r}")
        return {"ok": False, "error": f"The worker failed: {error}"}


def main():
    for raw in sys.stdin.buffer:
        if not raw.strip():
            continue
        reply = answer(raw.decode("utf-8", "replace"))
        sys.stdout.write(json.dumps(reply, ensure_ascii=True, separators=(",", ":"), allow_nan=False) + "\n")
        sys.stdout.flush()


if __name__ == "__main__":
    main()
