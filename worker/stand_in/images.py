"""Images, and the text that tesseract reads on images, pages and frames."""

import os
import re

from stand_in.evidence import WorkerError, artifact_path, base_coverage, item
from stand_in.tools import media_causes, plain_error, run_tool, run_tools_at_once, tool


OCR_AT_ONCE = max(1, min(4, os.cpu_count() or 1))
# tesseract scores each word from 0 to 100. Clear print scores over 90 and
# blurred print 50 to 90; specks read as words of three letters stayed under 60.
CONFIDENT = 50
SURE = 70
# Stripes and scratches are read as lines of words scored under CONFIDENT,
# among which a short one may score SURE ("ist", "iil", "lot": tesseract's own
# word list holds such fragments), and as the letters drawn with straight
# strokes ("tilt", "ilit"): in print these are about a quarter of the letters,
# in what stripes are read as four fifths or more. Lines of print hold few
# words tesseract doubts, and so does a picture of print: a clear word such as
# "Title", "Traffic" or "USB" alone on a picture is not judged as a fragment.
LONGEST_FRAGMENT = 3  # letters or digits
_THIN_STROKES = re.compile(r"[iltjfrI1]")
_WORD_LEVEL = "5"  # the TSV rows of single words
_LETTER_OR_DIGIT = re.compile(r"[^\W_]")

IMAGE_EXTENSIONS = {"png", "jpg", "jpeg", "gif", "webp"}


def _letters(text):
    return len(_LETTER_OR_DIGIT.findall(text))


def _lines(tsv):
    """The words of tesseract's TSV output by line, in order: [(block, paragraph,
    line), the words it found there, the (score, word) pairs kept]. A word is
    kept when tesseract scores it CONFIDENT or more and letters or digits make
    up at least half of it."""
    lines = []
    for row in tsv.decode("utf-8", "replace").splitlines()[1:]:
        fields = row.split("\t")
        if len(fields) != 12 or fields[0] != _WORD_LEVEL:
            continue
        try:
            score = float(fields[10])
        except ValueError:
            continue
        word = fields[11].strip()
        if not word:
            continue
        place = tuple(fields[2:5])
        if not lines or lines[-1][0] != place:
            lines.append((place, [], []))
        lines[-1][1].append(word)
        if score >= CONFIDENT and 2 * _letters(word) >= len(word):
            lines[-1][2].append((score, word))
    return lines


def recognised_text(tsv):
    """The words tesseract is sure of, from its TSV output, as lines and
    paragraphs of text; None when there are none. Specks, dust, stripes and
    patterns are read as stray letters, low-scored words, punctuation, short
    fragments or straight strokes: a line is kept only when its kept words are
    at least half of the words found on it and one of them, of three letters
    or digits or more, scores SURE or more; and the text only when one of its
    kept words scoring SURE is longer than LONGEST_FRAGMENT and at most half
    of its letters and digits are thin strokes, unless its words are at least
    half of all the words found on the picture."""
    text, paragraph, more_than_fragments = [], None, False
    lines = _lines(tsv)
    found_words = sum(len(found) for _, found, _ in lines)
    text_words = 0
    for place, found, kept in lines:
        if 2 * len(kept) < len(found) or not any(score >= SURE and _letters(word) >= 3 for score, word in kept):
            continue
        more_than_fragments |= any(score >= SURE and _letters(word) > LONGEST_FRAGMENT for score, word in kept)
        text_words += len(kept)
        if text:
            text.append("\n" if place[:2] == paragraph else "\n\n")
        text.append(" ".join(word for _, word in kept))
        paragraph = place[:2]
    text = "".join(text)
    # On noise tesseract finds many more words than it keeps; a text that is
    # most of what it found on the picture is print, however short or thin.
    noise_around = 2 * text_words < found_words
    if not text or noise_around and (not more_than_fragments
                                     or 2 * len(_THIN_STROKES.findall(text)) > _letters(text)):
        return None
    return text


def ocr_text(image):
    """Text that tesseract recognises in an image, or None when it finds none."""
    status, out, _ = run_tool(["tesseract", image, "stdout", "tsv"])
    if status != 0:
        return None
    return recognised_text(out)


def ocr_many(images, scratch):
    """The text recognised in each image (None where none), several tesseract
    processes at a time; their outputs go to files in `scratch`."""
    bases = [os.path.join(scratch, f"ocr-{index:05d}") for index in range(len(images))]
    statuses = run_tools_at_once([["tesseract", image, base, "tsv"] for image, base in zip(images, bases)],
                                 OCR_AT_ONCE)
    texts = []
    for status, base in zip(statuses, bases):
        text = None
        if status == 0:
            try:
                with open(base + ".tsv", "rb") as output:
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
