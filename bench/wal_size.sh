#!/usr/bin/env bash
# The write-ahead log (tavrinel.sqlite-wal) while commits follow each other and
# once they pause, and the engine beside another program writing its database.
# The log's size is sampled every 0.5 s throughout; its final size is read with
# the store still open (SQLite removes the log when the last connection closes,
# so its size after the process has ended says nothing).
#   fill:     search_bench --fill of WAL_FILL_ITEMS (1,000,000) items in sources
#             of 10,000 through the store's commit path, the store then held
#             open for 10 s (SEARCH_BENCH_HOLD_SECONDS).
#   imports:  the engine with bench/lib/bulk_worker.py on a collection of
#             WAL_BASE_ITEMS (200,000) items: imports of WAL_IMPORT_ITEMS (3,000)
#             items each back to back for WAL_IMPORT_SECONDS (600) while 4
#             clients search without pause (bench/lib/wal_imports.mjs); then the
#             log 10, 20 and 30 s later, the engine idle, and what a passive
#             checkpoint from outside finds in it then.
#   writer:   the same on a fresh copy of that collection, with another
#             connection inserting a row 50 times a second into a table of its
#             own (bench/lib/outside_writer.py) for WAL_WRITER_SECONDS (120) of
#             imports, and two DELETEs of 10,000-item sources among them.
#   deletion: search_bench --on on the fill's collection (or on a copy of
#             WAL_DELETION_DATA, a folder filled before): how long deletions of
#             10,000-item sources hold the store's lock (it deletes sources
#             far into the collection: it needs 30 sources at least).
# WAL_PARTS chooses among them ("fill imports writer deletion" by default);
# WAL_CLIENTS changes the number of searching clients of imports and writer;
# WAL_FILL_DIR keeps the fill's collection there instead of in the scratch folder;
# WAL_SAMPLES names a folder that receives the samples (nanoseconds, bytes).
set -euo pipefail
BUILD=${1:-build}
cd "$(dirname "$0")/.."
source bench/lib/engine.sh
find_filler wal_size
PARTS=${WAL_PARTS:-"fill imports writer deletion"}
FILL_ITEMS=${WAL_FILL_ITEMS:-1000000}
BASE_ITEMS=${WAL_BASE_ITEMS:-200000}
IMPORT_ITEMS=${WAL_IMPORT_ITEMS:-3000}
IMPORT_SECONDS=${WAL_IMPORT_SECONDS:-600}
WRITER_SECONDS=${WAL_WRITER_SECONDS:-120}
CLIENTS=${WAL_CLIENTS:-4}

bench_workdir "${BENCH_TMP:-/tmp}"
SAMPLER=
WRITER=
wal_cleanup() {
  [ -n "$SAMPLER" ] && kill "$SAMPLER" 2>/dev/null
  [ -n "${WAL_SAMPLES:-}" ] && cp "$WORK"/*.samples "$WAL_SAMPLES"/ 2>/dev/null
  [ -n "$WRITER" ] && kill "$WRITER" 2>/dev/null
  bench_cleanup
}
trap wal_cleanup EXIT

has_part() { case " $PARTS " in *" $1 "*) return 0 ;; esac; return 1; }
load() { cut -d' ' -f1-3 /proc/loadavg; }
mb() { awk -v b="$1" 'BEGIN { printf "%.1f MB", b / 1e6 }'; }
log_size() { stat -c %s "$1" 2>/dev/null || echo 0; }

# Samples the size of the log $1 every 0.5 s into $2 until stopped (stop_sampling).
start_sampling() {
  (while :; do echo "$(date +%s%N) $(log_size "$1")"; sleep 0.5; done) >"$2" &
  SAMPLER=$!
}
stop_sampling() { kill "$SAMPLER" 2>/dev/null; wait "$SAMPLER" 2>/dev/null || true; SAMPLER=; }
largest() { awk 'BEGIN { m = 0 } $2 > m { m = $2 } END { print m }' "$1"; }

# A collection of BASE_ITEMS items, filled once; the engine parts each start on a copy.
base_collection() {
  if [ ! -f "$WORK/base/tavrinel.sqlite" ]; then "$FILL" --fill "$WORK/base" "$BASE_ITEMS"; fi
  rm -rf "$DATA"
  cp -r "$WORK/base" "$DATA"
}

# Starts the engine with the bulk worker on DATA and waits until its search copy is in place.
start_bulk_engine() {
  start_engine wal_size --worker bench/lib/bulk_worker.py --ui-port 0 --mcp-port 0
  curl -sS -o /dev/null --max-time 900 -H "Authorization: Bearer $TOKEN" -H 'Content-Type: application/json' \
    --data '{"query":"zzzzqqq","keyword_only":true,"source_id":"no-such-source"}' "http://127.0.0.1:$PORT/api/search"
}

# The log 10, 20 and 30 s after the imports and searches stopped, the engine idle.
idle_sizes() {
  local wal=$DATA/tavrinel.sqlite-wal line="    log with the engine idle:"
  for after in 10 20 30; do
    sleep 10
    line="$line $(mb "$(log_size "$wal")") after ${after} s;"
  done
  echo "${line%;} (engine still running)"
  # Whether what stays is pages not yet copied or a log nobody emptied: a
  # passive checkpoint copies what it can and leaves the file's size alone.
  /usr/bin/python3 -c 'import sqlite3, sys
busy, log, copied = sqlite3.connect(sys.argv[1], timeout=5).execute("PRAGMA wal_checkpoint(PASSIVE)").fetchone()
print(f"    then a passive checkpoint from outside: {log} pages in the log, {copied} of them in the database file")' \
    "$DATA/tavrinel.sqlite"
}

# The log goes too: start_engine waits for the start-up line in it.
stop_bulk_engine() {
  kill -9 "$PID" 2>/dev/null
  wait "$PID" 2>/dev/null || true
  PID=
  rm -f "$LOG"
}

echo "wal_size: the write-ahead log while commits follow each other and once they pause ($BIN; machine load: $(load))"

FILL_DIR=${WAL_FILL_DIR:-$WORK/fill}
if has_part fill; then
  mkdir -p "$FILL_DIR"
  start_sampling "$FILL_DIR/tavrinel.sqlite-wal" "$WORK/fill.samples"
  started=$(date +%s%N)
  SEARCH_BENCH_HOLD_SECONDS=10 "$FILL" --fill "$FILL_DIR" "$FILL_ITEMS" >"$WORK/fill.out" &
  filling=$!
  until grep -qs '^filled' "$WORK/fill.out"; do
    kill -0 "$filling" 2>/dev/null || { echo "wal_size: the fill ended early"; cat "$WORK/fill.out"; exit 1; }
    sleep 0.1
  done
  filled=$(date +%s%N)
  wait "$filling"
  stop_sampling
  held=$(sed -n 's/^log after the hold: \([0-9]*\) bytes/\1/p' "$WORK/fill.out")
  echo "  fill of $FILL_ITEMS items in sources of 10,000: $(( (filled - started) / 1000000000 )) s (load after: $(load))"
  echo "    log largest $(mb "$(largest "$WORK/fill.samples")"); 10 s after the last commit, store open: $(mb "$held");" \
    "database $(mb "$(log_size "$FILL_DIR/tavrinel.sqlite")")"
fi

if has_part imports; then
  base_collection
  start_bulk_engine
  start_sampling "$DATA/tavrinel.sqlite-wal" "$WORK/imports.samples"
  echo "  imports for $IMPORT_SECONDS s, $CLIENTS clients searching, on $BASE_ITEMS items (load: $(load)):"
  node bench/lib/wal_imports.mjs "$PORT" "$TOKEN" "$IMPORT_SECONDS" "$CLIENTS" "$IMPORT_ITEMS" - imports
  echo "    log largest $(mb "$(largest "$WORK/imports.samples")") (load after: $(load))"
  idle_sizes
  stop_sampling
  echo "    database $(mb "$(log_size "$DATA/tavrinel.sqlite")")"
  stop_bulk_engine
fi

if has_part writer; then
  base_collection
  start_bulk_engine
  read -r first second <<<"$(curl -sS -H "Authorization: Bearer $TOKEN" "http://127.0.0.1:$PORT/api/sources" |
    /usr/bin/python3 -c 'import json, sys
print(*[s["id"] for s in json.load(sys.stdin) if s["segments"] == 10000][:2])')"
  start_sampling "$DATA/tavrinel.sqlite-wal" "$WORK/writer.samples"
  /usr/bin/python3 bench/lib/outside_writer.py "$DATA/tavrinel.sqlite" 50 &
  WRITER=$!
  echo "  imports for $WRITER_SECONDS s beside an outside writer (a row 50 times a second), $CLIENTS clients" \
    "searching, two DELETEs of 10,000 items, on $BASE_ITEMS items (load: $(load)):"
  node bench/lib/wal_imports.mjs "$PORT" "$TOKEN" "$WRITER_SECONDS" "$CLIENTS" "$IMPORT_ITEMS" "$first,$second" writer
  kill "$WRITER"
  wait "$WRITER" || true
  WRITER=
  echo "    log largest $(mb "$(largest "$WORK/writer.samples")") (load after: $(load))"
  idle_sizes
  stop_sampling
  stop_bulk_engine
fi

if has_part deletion; then
  rm -rf "$DATA"
  if [ -n "${WAL_DELETION_DATA:-}" ]; then
    cp -r "$WAL_DELETION_DATA" "$DATA"
  elif [ -f "$FILL_DIR/tavrinel.sqlite" ] && [ -z "${WAL_FILL_DIR:-}" ]; then
    mv "$FILL_DIR" "$DATA"
  elif [ -f "$FILL_DIR/tavrinel.sqlite" ]; then
    cp -r "$FILL_DIR" "$DATA"
  else
    "$FILL" --fill "$DATA" "$FILL_ITEMS"
  fi
  start_sampling "$DATA/tavrinel.sqlite-wal" "$WORK/deletion.samples"
  "$FILL" --on "$DATA" | sed 's/^/  /'
  stop_sampling
  echo "    log largest $(mb "$(largest "$WORK/deletion.samples")") during search_bench --on (load after: $(load))"
fi
