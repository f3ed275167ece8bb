"""Text on video frames and scanned pages, as the stand-in worker reads it:

- ocr items per slide of a slide talk, with and without a moving test pattern
  in a corner (an inset that changes the picture on every frame);
- how far each frame's time lies from the time of the picture it holds, read
  from a frame counter drawn on every picture;
- what striped noise on scanned pages becomes.

Run with Debian's Python, from the repository root:
    /usr/bin/python3 bench/speech_ocr.py [--worker DIR]
"""

import argparse
import os
import statistics
import subprocess
import sys
import tempfile

from speech_bench import FONT, ROOT, SLIDES, extract, run, scanned_pdf, slide_talk

COUNTER_FPS = 25
NOISE_PAGES = 9


def with_moving_box(talk, folder):
    """The slide talk with ffmpeg's moving test pattern, 320x180, in its lower right corner."""
    path = os.path.join(folder, "slides-box.mp4")
    run(["ffmpeg", "-v", "error", "-y", "-i", talk, "-f", "lavfi", "-i", "testsrc=size=320x180:rate=25",
         "-filter_complex", "[0][1]overlay=x=W-w-20:y=H-h-20:shortest=1,format=yuv420p", path])
    return path


def slide_figures(worker_dir, folder):
    talk = slide_talk(folder)
    for name, path in (("slide talk", talk), ("slide talk with a moving box", with_moving_box(talk, folder))):
        result, _, cpu = extract(worker_dir, path, folder)
        read = [entry for entry in result["segments"] if entry["kind"] == "ocr"]
        exact = sum(entry["text"] in SLIDES for entry in read)
        spans = ", ".join(f"{entry['start']:g}-{entry['end']:g}" for entry in read)
        print(f"ocr: {name}: {len(read)} ocr items for {len(SLIDES)} slides ({len(read) / len(SLIDES):.1f} a slide), "
              f"{exact} read word for word; spans {spans}; {cpu:.1f} s CPU; ocr: {result['coverage']['ocr']}")


def counter_video(folder, seconds=60):
    """1280x720 at COUNTER_FPS pictures a second, each showing its own number."""
    path = os.path.join(folder, "counter.mp4")
    run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", f"color=c=white:s=1280x720:rate={COUNTER_FPS}:duration={seconds}",
         "-vf", f"drawtext=fontfile={FONT}:text='%{{eif\\:n\\:d\\:4}}':fontsize=160:fontcolor=black:x=200:y=250",
         "-pix_fmt", "yuv420p", path])
    return path


def frame_time_figures(worker_dir, folder):
    """Each frame's time minus the time of the picture it holds, by the number on the picture."""
    result, _, _ = extract(worker_dir, counter_video(folder), folder, keep=True)
    errors, unread = [], 0
    for frame in (entry for entry in result["segments"] if entry["kind"] == "frame"):
        number = subprocess.run(["tesseract", frame["artifact"], "stdout", "--psm", "7", "-c",
                                 "tessedit_char_whitelist=0123456789"], capture_output=True, text=True).stdout.strip()
        if len(number) == 4:
            errors.append(frame["start"] - int(number) / COUNTER_FPS)
        else:
            unread += 1
    run(["rm", "-rf", os.path.join(folder, "evidence")])
    print(f"ocr: frame counter at {COUNTER_FPS} pictures a second: {len(errors)} frames read ({unread} not), "
          f"frame time minus picture time: median {statistics.median(errors):+.2f} s, "
          f"from {min(errors):+.2f} to {max(errors):+.2f} s")


def striped(path, width, height, seed):
    """A page of striped noise: rows of thin dark strokes of random height and
    spacing, as a colour JPEG (the pixels of the worker tests' `striped`)."""
    state = seed

    def random():
        nonlocal state
        state = (state * 1664525 + 1013904223) % 2 ** 32
        return state / 2 ** 32

    between = lambda low, high: low + int(random() * (high - low))
    pixels = bytearray([240]) * (width * height)

    def paint(x0, x1, y0, y1, grey):
        for y in range(y0, y1):
            pixels[y * width + x0:y * width + x1] = bytes([grey]) * (x1 - x0)

    y = 40
    while y < height - 60:
        row_height = between(10, 26)
        x = between(40, 120)
        while x < width - 60:
            if random() < 0.15:
                x += between(15, 40)
                continue
            w, grey, tall = between(1, 4), between(0, 100), random() < 0.3
            paint(x, x + w, y - (between(6, 12) if tall else 0), y + row_height, grey)
            if not tall and random() < 0.3:
                paint(x, x + w, y - 8, y - 5, grey)
            if random() < 0.2:
                paint(x - 3, x + w + 3, y + 2, y + 3, grey)
            x += w + between(3, 11)
        y += row_height + between(20, 40)
    run(["ffmpeg", "-v", "error", "-y", "-f", "rawvideo", "-pix_fmt", "gray", "-s", f"{width}x{height}", "-i", "-",
         "-pix_fmt", "yuvj420p", "-q:v", "3", path], input=bytes(pixels))


def noise_figures(worker_dir, folder):
    """Nine Letter pages of striped noise at 150 dpi, as a scanned PDF and as pictures."""
    pages = []
    for seed in range(1, NOISE_PAGES + 1):
        pages.append(os.path.join(folder, f"stripes-{seed}.jpg"))
        striped(pages[-1], 1275, 1650, seed)
    pdf = os.path.join(folder, "stripes.pdf")
    scanned_pdf(pages, pdf, colour=True)
    result, _, _ = extract(worker_dir, pdf, folder)
    junk = [entry["text"] for entry in result["segments"] if entry["kind"] == "ocr"]
    print(f"ocr: {NOISE_PAGES} scanned pages of striped noise: {len(junk)} ocr items {junk}; ocr: {result['coverage']['ocr']}")
    found = []
    for page in pages:
        result, _, _ = extract(worker_dir, page, folder)
        if result["coverage"]["ocr"] == "text found":
            found.append(result["segments"][0]["text"])
    print(f"ocr: the same {NOISE_PAGES} pages as pictures: text found on {len(found)} {found}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--worker", default=os.path.join(ROOT, "worker"),
                        help="the worker folder to measure (media_worker.py and what it imports)")
    worker_dir = os.path.abspath(parser.parse_args().worker)
    print(f"measuring the worker in {worker_dir}")
    with tempfile.TemporaryDirectory(prefix="tavrinel-speech-ocr-") as folder:
        slide_figures(worker_dir, folder)
        frame_time_figures(worker_dir, folder)
        noise_figures(worker_dir, folder)


if __name__ == "__main__":
    sys.exit(main())
