"""The line protocol: one JSON request per line on standard input, exactly one
JSON reply per line on standard output, until standard input closes."""

import json
import os
import re
import sys

from stand_in.audio import AUDIO_EXTENSIONS, extract_audio
from stand_in.embedding import embed
from stand_in.evidence import WorkerError, log
from stand_in.images import IMAGE_EXTENSIONS, extract_image
from stand_in.pdf import extract_pdf
from stand_in.text import TEXT_EXTENSIONS, extract_text
from stand_in.video import VIDEO_EXTENSIONS, extract_video


# A request may name a file by a path that is not UTF-8, its undecodable bytes
# escaped as lone surrogates ("\udce9"), and such text reaches titles, item
# texts and errors. No UTF-8 text holds a lone surrogate, so each becomes the
# replacement character U+FFFD in the reply, as the engine shows a path that is
# not UTF-8.
_SURROGATE = re.compile("[\ud800-\udfff]")


def extract(request):
    path, directory, title = request.get("path"), request.get("directory"), request.get("title")
    if not all(isinstance(value, str) for value in (path, directory, title)):
        raise WorkerError("The extract request needs the text fields path, directory and title.")
    if _SURROGATE.search(directory):
        # The reply names each artifact by its path, in UTF-8 text.
        raise WorkerError("The directory of the extract request must be UTF-8 text.")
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


def reply_line(reply):
    """The reply as one line of UTF-8 JSON text."""
    text = json.dumps(reply, ensure_ascii=False, separators=(",", ":"), allow_nan=False)
    return _SURROGATE.sub("\ufffd", text).encode("utf-8") + b"\n"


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
        sys.stdout.buffer.write(reply_line(answer(raw.decode("utf-8", "replace"))))
        sys.stdout.flush()
