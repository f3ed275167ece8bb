#!/usr/bin/env python3
"""Tavrinel's local model worker (stand-in edition): the script the engine runs
as `python -u media_worker.py`. The work is done by the package beside it,
stand_in (see its description)."""

from stand_in.protocol import main

if __name__ == "__main__":
    main()
