"""Running the media tools, and turning what they print into plain words."""

import ctypes
import json
import os
import re
import shutil
import signal
import subprocess
import time

from stand_in.evidence import WorkerError


TOOL_TIMEOUT_SECONDS = 240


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


# What a tool's complaint means, in words a person understands: the causes are
# tried in order, each against every line, and the first line that one of them
# matches gives the words and is the detail quoted after them. Tools print
# warnings before the cause (pdfinfo's "May not be a PDF file" comes before its
# errors), so every line is looked at; and the causes run from the lines that
# name what is wrong to those that only say that something is.
def media_causes(noun):
    """The causes for a video, an audio file or an image ("video file", "audio file", "image file")."""
    words = f"it is damaged or not {'an' if noun[0] in 'aeiou' else 'a'} {noun}"
    return [(re.compile(pattern, re.I), words) for pattern in (
        r"moov atom not found|no 'data' tag|header|signature|no \w+ data found|missing \w+ tag|"
        r"could not find codec|corrupt|unsupported",
        r"failed to read|could not seek|truncat|partial file|end of file|cannot determine format",
        r"invalid data found|invalid argument",
    )]


# ffmpeg and ffprobe end with the text of their error code, often after the file
# name or the stream: true of any broken file, so a line that says more is quoted first.
_GENERIC_LINE = re.compile(r"(^|: )(invalid argument|invalid data found when processing input|end of file|"
                           r"operation not permitted|input/output error|unknown error occurred|"
                           r"error number -?\d+ occurred)\.?$", re.I)
_TOOL_LINE_NOISE = re.compile(r"^\[[^\]]*@ 0x[0-9a-f]+\]\s*")  # ffmpeg's "[mov,mp4,... @ 0x55...] "
# A line saying that the tool went on ("May not be a PDF file (continuing
# anyway)") names no failure: the tool failed later, on another line.
_WENT_ON = re.compile(r"\bcontinuing\b", re.I)


def tool_lines(err, path):
    """The lines a tool printed, without ffmpeg's component prefixes or the
    file's own path before a message (a path that is not UTF-8 included)."""
    lines = []
    for line in err.decode("utf-8", "surrogateescape").splitlines():
        line = _TOOL_LINE_NOISE.sub("", line.strip())
        if path and line.startswith(path + ": "):
            line = line[len(path) + 2:]
        if line:
            lines.append(line)
    return lines


def plain_error(what, tool_name, err, causes, path=None, fallback="it could not be read"):
    """"<what>: <the cause in plain words> (<tool> said "<the line naming it>")."
    The line is the one that the first matching cause names, a specific line
    before a generic one; without a cause, the first line that is not a
    warning, else the first. A line saying that the tool went on is never
    quoted."""
    lines = [line for line in tool_lines(err, path) if not _WENT_ON.search(line)]
    lines = ([line for line in lines if not _GENERIC_LINE.search(line)]
             + [line for line in lines if _GENERIC_LINE.search(line)])
    for pattern, words in causes:
        for line in lines:
            if pattern.search(line):
                return f"{what}: {words} ({tool_name} said \"{line.rstrip('.')}\")."
    errors = [line for line in lines if "warning" not in line.lower()]
    line = (errors or lines or [None])[0]
    if line is None:
        return f"{what}: {fallback}."
    return f"{what}: {fallback} ({tool_name} said \"{line.rstrip('.')}\")."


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
