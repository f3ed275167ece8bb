"""Cuts the text of this machine's documents into passages of natural prose.

Usage: natural_passages.py OUT

Reads the licence texts of /usr/share/common-licenses, the English manual
pages under /usr/share/man (their roff source, requests and escapes stripped)
and the notes under /usr/share/doc (plain text, Markdown, compressed change
logs, HTML with its tags stripped), in sorted path order, and writes one
passage per line to OUT: runs of 200 to 600 characters cut at the end of a
sentence where one falls in range, else at a blank. Words keep their natural
frequencies, which is what the keyword ranking's benchmark needs. Passages
that occur twice are written once. The same machine gives the same file.
"""
import gzip
import html
import os
import re
import sys

MIN_CHARS = 200
MAX_CHARS = 600
# Manual pages in English only: the translated trees sit in folders named by language.
MAN_SECTIONS = re.compile(r"^man[0-9][a-z]*$")
DOC_NAMES = re.compile(r"(readme|news|changelog|copyright|faq|todo|authors|thanks|\.txt|\.md|\.html?)", re.I)

ROFF_ESCAPE = re.compile(r"\\(\(..|\[[^\]]*\]|[fF]\[[^\]]*\]|[fF].|\*\(..|\*\[[^\]]*\]|\*.|s[-+]?[0-9]|[-e&|^%0 ~c])")
HTML_TAG = re.compile(r"<[^>]*>")
SPACE = re.compile(r"\s+")


def read_text(path):
    opener = gzip.open if path.endswith(".gz") else open
    try:
        with opener(path, "rb") as f:
            raw = f.read(4 << 20)
    except (OSError, EOFError):
        return ""
    if b"\0" in raw[:4096]:
        return ""  # not text
    return raw.decode("utf-8", errors="replace")


def from_roff(text):
    lines = []
    for line in text.splitlines():
        if line.startswith((".", "'")):
            # Requests; the text of a few macros (section heads, bold runs) is prose too.
            m = re.match(r"^\.(SH|SS|B|I|BI|IB|BR|RB|IR|RI|TP|IP)\s+(.*)$", line)
            if not m:
                continue
            line = m.group(2).replace('"', "")
        lines.append(ROFF_ESCAPE.sub(lambda e: "-" if e.group(1) == "-" else " ", line))
    return " ".join(lines)


def from_html(text):
    text = re.sub(r"(?is)<(script|style)[^>]*>.*?</\1>", " ", text)
    return html.unescape(HTML_TAG.sub(" ", text))


def cut(text):
    text = SPACE.sub(" ", text).strip()
    start = 0
    while len(text) - start >= MIN_CHARS:
        window = text[start : start + MAX_CHARS]
        end = -1
        for m in re.finditer(r"[.!?][)\"']? ", window):
            if m.end() >= MIN_CHARS:
                end = m.end()
        if end < 0:
            end = window.rfind(" ", MIN_CHARS) if len(window) == MAX_CHARS else len(window)
            if end < MIN_CHARS:
                end = len(window)
        passage = window[:end].strip()
        if MIN_CHARS <= len(passage) <= MAX_CHARS:
            yield passage
        start += end


def documents():
    for root in ["/usr/share/common-licenses"]:
        for name in sorted(os.listdir(root)):
            path = os.path.join(root, name)
            if os.path.isfile(path) and not os.path.islink(path):
                yield read_text(path)
    man = "/usr/share/man"
    for section in sorted(d for d in os.listdir(man) if MAN_SECTIONS.match(d)):
        folder = os.path.join(man, section)
        for name in sorted(os.listdir(folder)):
            path = os.path.join(folder, name)
            if os.path.isfile(path) and not os.path.islink(path):
                yield from_roff(read_text(path))
    for folder, dirs, files in os.walk("/usr/share/doc"):
        dirs.sort()
        for name in sorted(files):
            path = os.path.join(folder, name)
            if os.path.islink(path) or not DOC_NAMES.search(name):
                continue
            text = read_text(path)
            yield from_html(text) if re.search(r"\.html?(\.gz)?$", name, re.I) else text


def main():
    seen = set()
    count = 0
    with open(sys.argv[1], "w", encoding="utf-8") as out:
        for text in documents():
            for passage in cut(text):
                if passage in seen:
                    continue
                seen.add(passage)
                out.write(passage.replace("\n", " ") + "\n")
                count += 1
    print(f"natural_passages: {count} passages", file=sys.stderr)


if __name__ == "__main__":
    main()
