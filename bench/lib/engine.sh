# What the benchmark scripts that drive a running engine share. Source it from
# the repository root with BUILD set; a script calls bench_workdir once, then
# start_engine, and the engine and the scratch folder go when the script ends.

# The engine binary: TAVRINEL_BIN, else the bench build's, else the main build's.
BIN=${TAVRINEL_BIN:-}
if [ -z "$BIN" ]; then
  if [ -x "$BUILD/bench/tavrinel" ]; then BIN="$BUILD/bench/tavrinel"; else BIN="$BUILD/tavrinel"; fi
fi

# The collection filler search_bench, as FILL: the bench build's, else the one
# the end-to-end tools build; without either the script ends, naming itself ($1).
find_filler() {
  FILL="$BUILD/bench/search_bench"
  [ -x "$FILL" ] || FILL="$BUILD/search_bench"
  [ -x "$FILL" ] || { echo "$1: search_bench is missing (make bench or make e2e-tools builds it)"; exit 1; }
}

# A scratch folder WORK (under $1, /tmp by default) holding the data directory
# DATA and the engine's log LOG.
bench_workdir() {
  WORK=$(mktemp -d -p "${1:-/tmp}")
  DATA="$WORK/data"
  LOG="$WORK/engine.log"
  trap bench_cleanup EXIT
}

bench_cleanup() {
  if [ -n "${PID:-}" ]; then kill -9 "$PID" 2>/dev/null; wait "$PID" 2>/dev/null || true; fi
  rm -rf "$WORK"
}

# Starts the engine on DATA with the options given (ports, worker) and waits
# for its start-up line; sets PID, PORT (the UI listener's) and TOKEN. $1 names
# the benchmark in messages.
start_engine() {
  local name=$1
  shift
  NO_COLOR=1 "$BIN" --data-dir "$DATA" --python /usr/bin/python3 "$@" >"$LOG" 2>&1 &
  PID=$!
  until grep -q 'Tavrinel UI' "$LOG" 2>/dev/null; do
    kill -0 "$PID" 2>/dev/null || { echo "$name: engine exited"; cat "$LOG"; exit 1; }
    sleep 0.002
  done
  PORT=$(sed -n 's/.*Tavrinel UI http:\/\/127\.0\.0\.1:\([0-9]*\).*/\1/p' "$LOG")
  TOKEN=$(cat "$DATA/connection-token")
}

# For one "label=path" entry of a script's list of builds: sets LABEL and BIN.
pick_build() {
  LABEL=${1%%=*}
  BIN=${1#*=}
}

# Ends the engine that start_engine started and removes the scratch folder, so
# that the next build of a list starts afresh.
stop_engine() {
  kill -9 "$PID" 2>/dev/null
  wait "$PID" 2>/dev/null || true
  PID=
  rm -rf "$WORK"
}
