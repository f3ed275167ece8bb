"""What an extraction returns: evidence items and the coverage report; the
error whose message the user sees."""

import os
import sys

from stand_in.embedding import embed
from stand_in.errors import WorkerError  # noqa: F401  (the media modules take it from here)


def log(message):
    print(f"media_worker: {message}", file=sys.stderr, flush=True)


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


def count(number, noun):
    return f"{number} {noun}" if number == 1 else f"{number} {noun}s"


def artifact_path(directory, name):
    os.makedirs(directory, exist_ok=True)
    return os.path.join(directory, name)
