"""PDF files: the text layer page by page, and OCR of pages without one."""

import os
import re

from stand_in.evidence import WorkerError, artifact_path, base_coverage, count, item
from stand_in.images import ocr_text
from stand_in.text import passages
from stand_in.tools import plain_error, run_tool, tool


PDF_PAGE_LIMIT = 30  # reported by the engine's capabilities tool (pdf_pages)


PDF_CAUSES = [
    (re.compile(r"incorrect password|encrypted", re.I), "it is protected by a password"),
    (re.compile(r"trailer|xref|damaged|end of file|startxref|unexpected eof", re.I), "it is damaged or incomplete"),
]


def looks_like_pdf(path):
    """PDF readers accept a little junk before the header, but no file without one."""
    with open(path, "rb") as handle:
        return b"%PDF-" in handle.read(1024)


def pdf_error(tool_name, err, path):
    if not looks_like_pdf(path):
        # Whatever the reader complained of, this is the cause.
        not_a_pdf = "it is not a PDF file"
        return plain_error("Cannot read this PDF", tool_name, err, [(re.compile(r"."), not_a_pdf)], path, not_a_pdf)
    return plain_error("Cannot read this PDF", tool_name, err, PDF_CAUSES, path)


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
