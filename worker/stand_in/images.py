"""Images, and the text that tesseract reads on images, pages and frames."""

import os
import re

from stand_in.evidence import WorkerError, artifact_path, base_coverage, item
from stand_in.tools import media_causes, plain_error, run_tool, run_tools_at_once, tool


OCR_AT_ONCE = max(1, min(4, os.cpu_count() or 1))

IMAGE_EXTENSIONS = {"png", "jpg", "jpeg", "gif", "webp"}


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
