"""Videos: a frame every 2 seconds, the text on them, and their sound as audio clips."""

import difflib
import os
import re
import shutil
import tempfile

from stand_in.audio import MEDIA_SECONDS, Transcriber, media_duration, sound_items
from stand_in.evidence import WorkerError, base_coverage, clock, count, item
from stand_in.images import ocr_many
from stand_in.tools import media_causes, plain_error, probe, run_tool, tool


FRAME_INTERVAL_SECONDS = 2.0  # reported by the engine's capabilities tool
# Video frames are compared as small grey thumbnails: a frame is read again only
# when enough of it changed, so a slide held for a minute is read once.
THUMB_WIDTH, THUMB_HEIGHT = 64, 36
CHANGED_LEVEL = 16       # a thumbnail pixel changed when its grey level moved more than this
CHANGED_SHARE = 0.005    # and a frame changed when more than this share of pixels did

# A frame whose words are nearly those of the ocr item before it extends that
# item: a webcam inset or a pointer changes the picture on every frame while
# the slide's text stays (a ticker whose words are read changes the text too,
# and is not held back). Nearly means at most about one word in
# ten differs (a misread or a stray word on a longer slide), so two slides
# that share a title or differ in one figure stay apart.
SAME_WORDS_SHARE = 0.9
_WORD = re.compile(r"[^\W_]+")

VIDEO_EXTENSIONS = {"mp4", "mov", "mkv", "webm"}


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


def same_words(a, b):
    """Whether two recognised texts hold nearly the same words in the same
    order, whatever their case, punctuation and line breaks: matched words
    make up SAME_WORDS_SHARE of the words of both."""
    a, b = _WORD.findall(a.lower()), _WORD.findall(b.lower())
    return difflib.SequenceMatcher(None, a, b, autojunk=False).ratio() >= SAME_WORDS_SHARE


def video_frames(path, directory, title, limit):
    """A JPEG frame every 2 seconds over the first `limit` seconds, as "frame"
    items, and the grey thumbnail of each frame (None where it is missing)."""
    os.makedirs(directory, exist_ok=True)
    # Frames go to a scratch folder inside the evidence folder first, so stale
    # frames of an earlier attempt can never be mistaken for new ones.
    scratch = tempfile.mkdtemp(prefix="frames-", dir=directory)
    thumbs_file = os.path.join(scratch, "thumbs.gray")
    # One decoding pass gives both the frames and their thumbnails. The fps
    # filter's default rounding would take the last picture before t + 1 s for
    # the frame at t; rounded up it takes the picture shown at t (the last one
    # at or before it), so a frame's time is that of its picture. Starting at 0
    # keeps a stream whose first picture comes a little late from having its
    # frame at 0 filled with the picture at 2 s.
    graph = (f"[0:v]fps=1/{FRAME_INTERVAL_SECONDS:g}:round=up:start_time=0,split=2[big][small];"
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
    same is read once, on its first frame, and its item spans the whole run; a
    run whose words are nearly those of the item just before it extends that
    item instead. Returns (items, the coverage's `ocr`)."""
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
    segments, read, follows_item = [], 0, False
    for run, text in zip(runs, texts):
        if not text:
            follows_item = False
            continue
        read += 1
        first, last = frames[run[0]], frames[run[-1]]
        if follows_item and same_words(segments[-1]["text"], text):
            segments[-1]["end"] = last["end"]
        else:
            segments.append(item("ocr", text, start=first["start"], end=last["end"], artifact=first["artifact"]))
        follows_item = True
    report = f"ran on {len(runs)} of {count(len(frames), 'frame')}"
    if len(runs) < len(frames):
        report += " (the others repeated the frame before)"
    return segments, f"{report}, found text on {read}"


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
        transcriber = Transcriber()
        try:
            clips, audio_until = sound_items(path, directory, title, limit, transcriber)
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
    coverage["duration"] = media_duration(duration, until, limit, coverage["notes"])
    coverage["processed_until"] = until
    return segments, coverage
