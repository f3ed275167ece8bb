#!/usr/bin/env python3
"""A deterministic model worker for the browser tests.

It cuts files the way the browser client expects to show them, with words
and times the tests can ask for:
  text files   one "text" item per paragraph (blank-line separated)
  PDFs         one "text" item per page, with its page number (pdftotext)
  images       one "image" item whose artifact is a copy of the image
  audio/video  a "transcript" item every 4 seconds (text from TRANSCRIPT,
               cycling), an "audio" item at 0 s whose artifact is a WAV clip
               of the sound (as the stand-in worker makes, so the list holds
               items that are neither speech nor pictures, and a video's
               list starts with a clip that is no picture) and, for videos,
               a "frame" item every 4 seconds at +2 s whose artifact is a
               JPEG of that moment (ffmpeg)
Embeddings are hashed bags of words, so meaning search behaves like word
overlap and the query vector lives in the same space.

A file whose title starts with "held-" is not cut while a file of the same
name exists in the folder named by the environment variable
TAVRINEL_FIXTURE_HOLD: a test keeps such a source "processing" for as long as
it needs, and removes that file to let it go. One hold per title, so holding
the next file cannot catch a worker that has not yet seen the last one go.
"""
import hashlib
import json
import math
import os
import re
import shutil
import subprocess
import sys
import time

DIM = 768
TRANSCRIPT = [
    "welcome everyone to the quarterly review",
    "the pricing discussion starts with the enterprise plan",
    "budget numbers for the next quarter",
    "hiring plan and the roadmap",
    "questions and closing remarks",
]


def embed(text):
    vec = [0.0] * DIM
    for word in re.findall(r"\w+", text.lower()):
        h = int(hashlib.sha256(word.encode()).hexdigest(), 16)
        vec[h % DIM] += 1.0
    norm = math.sqrt(sum(v * v for v in vec))
    if norm == 0:
        vec[0] = 1.0
        return vec
    return [v / norm for v in vec]


def item(kind, text, **extra):
    out = {"kind": kind, "text": text, "vector": embed(text)}
    out.update({k: v for k, v in extra.items() if v is not None})
    return out


def duration_of(path):
    out = subprocess.run(
        ["ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "json", path],
        capture_output=True, text=True, check=True,
    )
    return float(json.loads(out.stdout)["format"]["duration"])


def wait_while_held(title):
    hold = os.environ.get("TAVRINEL_FIXTURE_HOLD")
    if hold and title.startswith("held-"):
        while os.path.exists(os.path.join(hold, title)):
            time.sleep(0.05)


def extract(req):
    path, directory, title = req["path"], req["directory"], req["title"]
    wait_while_held(title)
    ext = os.path.splitext(title)[1].lower().lstrip(".")
    os.makedirs(directory, exist_ok=True)
    if ext == "pdf":
        info = subprocess.run(["pdfinfo", path], capture_output=True, text=True, check=True).stdout
        pages = int(re.search(r"Pages:\s+(\d+)", info).group(1))
        segs = []
        for page in range(1, pages + 1):
            text = subprocess.run(["pdftotext", "-f", str(page), "-l", str(page), path, "-"],
                                  capture_output=True, text=True, check=True).stdout
            text = " ".join(text.split())
            if text:
                segs.append(item("text", text, page=page))
        return {"segments": segs, "coverage": {"pages_total": pages, "pages_processed": pages}}
    if ext in ("png", "jpg", "jpeg", "gif", "webp"):
        artifact = os.path.join(directory, "image." + ext)
        shutil.copyfile(path, artifact)
        return {"segments": [item("image", "picture " + title, artifact=artifact)], "coverage": {}}
    if ext in ("mp4", "mov", "mkv", "webm", "wav", "mp3", "m4a", "flac", "ogg"):
        duration = duration_of(path)
        segs = []
        t, i = 0.0, 0
        while t < duration:
            segs.append(item("transcript", TRANSCRIPT[i % len(TRANSCRIPT)], start=t, end=min(duration, t + 4)))
            t += 4
            i += 1
        clip = os.path.join(directory, "audio-000.wav")
        subprocess.run(["ffmpeg", "-v", "error", "-y", "-t", "30", "-i", path, "-vn", "-ac", "1", "-ar", "16000",
                        "-c:a", "pcm_s16le", clip], check=True)
        segs.append(item("audio", "sound clip of " + title, start=0.0, end=min(duration, 30.0), artifact=clip))
        if ext in ("mp4", "mov", "mkv", "webm"):
            t, i = 2.0, 0
            while t < duration - 0.5:
                frame = os.path.join(directory, "frame-%03d.jpg" % i)
                subprocess.run(["ffmpeg", "-v", "error", "-y", "-ss", str(t), "-i", path, "-frames:v", "1", frame],
                               check=True)
                if not os.path.exists(frame):
                    break
                segs.append(item("frame", "screen showing slide %d" % (i + 1), start=t, artifact=frame))
                t += 4
                i += 1
        return {"segments": segs, "coverage": {"duration": duration, "processed_until": duration}}
    with open(path, "rb") as f:
        text = f.read().decode("utf-8", "replace")
    paragraphs = [" ".join(p.split()) for p in re.split(r"\n\s*\n", text)]
    segs = [item("text", p) for p in paragraphs if p]
    return {"segments": segs or [item("text", title)], "coverage": {}}


def main():
    for line in sys.stdin:
        req = json.loads(line)
        try:
            if req.get("method") == "extract":
                reply = {"ok": True, "result": extract(req)}
            elif req.get("method") == "query":
                reply = {"ok": True, "result": {"vector": embed(req["query"])}}
            else:
                reply = {"ok": False, "error": "unknown method"}
        except Exception as exc:  # the engine shows the message on the failed job
            reply = {"ok": False, "error": str(exc)}
        sys.stdout.write(json.dumps(reply) + "\n")
        sys.stdout.flush()


if __name__ == "__main__":
    main()
