#!/usr/bin/env python3
"""Another program writing the engine's database: one row a transaction into a
table of its own, RATE times a second, until it is sent SIGTERM. Waits as long
as the engine would for the write lock (5 s). Prints how many rows it wrote
and how many writes failed, with their errors.

Usage: outside_writer.py DATABASE RATE
"""
import signal
import sqlite3
import sys
import time
from collections import Counter

path, rate = sys.argv[1], float(sys.argv[2])
stop = False


def on_term(_signum, _frame):
    global stop
    stop = True


signal.signal(signal.SIGTERM, on_term)
conn = sqlite3.connect(path, timeout=5.0, isolation_level=None)
conn.execute("CREATE TABLE IF NOT EXISTS bench_outside_writes (id INTEGER PRIMARY KEY, at REAL NOT NULL)")
written, failed = 0, Counter()
longest = 0.0
next_at = time.monotonic()
while not stop:
    started = time.monotonic()
    try:
        conn.execute("INSERT INTO bench_outside_writes (at) VALUES (?)", (time.time(),))
        written += 1
    except sqlite3.OperationalError as e:
        failed[str(e)] += 1
    longest = max(longest, time.monotonic() - started)
    next_at += 1.0 / rate
    time.sleep(max(0.0, next_at - time.monotonic()))
conn.close()
print(f"    outside writer: {written} rows written, {sum(failed.values())} failed, longest write {longest * 1000:.0f} ms"
      + "".join(f'; {n} x "{e}"' for e, n in failed.items()))
