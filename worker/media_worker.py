#!/usr/bin/env python3
"""Tavrinel's local model worker (stand-in edition): the script the engine runs
as `python -u media_worker.py`. The work is done by the package beside it,
stand_in (see its description)."""

from stand_in.audio import speech_stretches  # noqa: F401  (kept importable from here)
from stand_in.embedding import DIMENSIONS, embed  # noqa: F401
from stand_in.protocol import main

if __name__ == "__main__":
    main()
