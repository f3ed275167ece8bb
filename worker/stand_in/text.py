"""Text files (plain text, HTML, Word documents) and the passages they are cut into."""

import html.parser
import re
import xml.etree.ElementTree as ElementTree
import zipfile

from stand_in.evidence import WorkerError, base_coverage, item


MAX_TEXT_CHARS = 2_000_000
PASSAGE_WORDS = 250
PASSAGE_MAX_WORDS = 400
SHORTEST_PASSAGE = 40  # visible characters: white space, such as a man page footer's tabs, does not count

TEXT_EXTENSIONS = {"md", "py", "rs", "txt", "csv", "log", "json", "html"}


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


def _visible(text):
    return sum(1 for character in text if not character.isspace())


def passages(text):
    """Cuts text into passages of a few hundred words, on paragraph boundaries
    (line boundaries inside very long paragraphs, such as CSV files and logs).
    A passage of fewer than SHORTEST_PASSAGE visible characters (a heading, a
    page header or footer, a lone word) joins the passage after it, or the
    last one before it, so that no passage is found for its few words alone."""
    out, current, count, joins = [], "", 0, "\n\n"
    for unit, separator in _passage_units(text):
        words = len(unit.split())
        if current and count + words > PASSAGE_WORDS and _visible(current) >= SHORTEST_PASSAGE:
            out.append(current)
            current, count = "", 0
        if not current:
            joins = separator
        current = current + separator + unit if current else unit
        count += words
    if current and out and _visible(current) < SHORTEST_PASSAGE:
        out[-1] += joins + current
    elif current:
        out.append(current)
    return out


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
