"""Tavrinel's local model worker (stand-in edition: Debian's Python, no trained model).

The engine starts the entry script with `python -u media_worker.py` and talks to it
over standard input and output: one JSON request per line in, exactly one JSON
reply per line out, in order:

    {"ok": true, "result": ...}    or    {"ok": false, "error": "<sentence>"}

Nothing else is written to standard output; diagnostics go to standard error.
The worker serves requests until its standard input closes.

Methods:
  "query"   {"query": text}  ->  {"vector": [768 numbers]}
  "extract" {"path", "directory", "title"}  ->  {"segments": [...], "coverage": {...}}

No neural model ships with this edition. Embeddings are deterministic hashed
features (embedding.py: stems weighted by their rarity in a large body of
English, WordNet's related words, letter trigrams, character pairs of scripts
written without spaces; signed, L2-normalised), so texts that share words,
word forms or synonyms land near each other. They need Debian's
python3-snowballstemmer and the word table in worker/data/; without the
stemmer every request that embeds fails with a message that says so.
Audio (and the sound of videos) is cut into 30-second clips that carry a
description of their times; the words that the offline recogniser
pocketsphinx hears in the recording (speech_recognizer.py, which decodes the
speech a stretch at a time over the whole recording, wherever the clips are
cut) become "transcript" items, one per stretch of speech, timed by the words,
when Debian's
python3-pocketsphinx and pocketsphinx-en-us are installed for the Python that
runs this script; without them there are no transcripts, and the coverage
report says why. Videos also give a frame every 2 seconds, each the picture
shown at its time; the text that tesseract reads on them becomes "ocr" items,
each frame that looks like the last one read being skipped, and a frame whose
words are nearly those of the item before it extending that item, so a slide
held for a minute is one item, whatever moves beside it. Only the words
tesseract is sure of are kept (images.py), so specks, stripes and patterns
read as letters or short fragments give no item.
Media work is done by the tools pdftotext, pdfinfo, pdftoppm, tesseract, ffmpeg
and ffprobe when they are on the PATH; each is run with an argument list, never
through a shell, and the title is never part of a command. A missing tool makes
its part of the coverage say so.
"""
