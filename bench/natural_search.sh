#!/usr/bin/env bash
# Natural questions over natural text: POST /api/search on collections of real
# passages (bench/lib/natural_passages.py cuts them from this machine's
# licences, manual pages and package notes; natural_fill makes distinct items
# of them), the 20 questions of bench/natural_questions.json, hybrid and
# keyword-only through the API, each build of NATURAL_BINS in turn on the same
# collection; beside them, in the same run, the SQL search's keyword statement
# alone (natural_fill --fts) and Xapian's BM25 top 50 over the same passages
# (bench/lib/xapian_bm25.py). Then 4 clients ask 4 questions at once, against
# the same questions asked alone. Medians over every question of every round.
#
#   NATURAL_ITEMS     100000 by default (1000000 for the large run)
#   NATURAL_DATA      a data directory filled before (natural_fill DIR N PASSAGES)
#   NATURAL_ROUNDS    rounds of the 20 questions per build (21)
#   NATURAL_BINS      "before=path after=path" (default: this build's engine)
#   NATURAL_ANCHORS   0 leaves out FTS5 alone and Xapian (minutes at 1M)
set -euo pipefail
BUILD=${1:-build}
cd "$(dirname "$0")/.."
source bench/lib/engine.sh
FILL="$BUILD/bench/natural_fill"
[ -x "$FILL" ] || { echo "natural_search: $FILL is missing (make bench builds it)"; exit 1; }
ITEMS=${NATURAL_ITEMS:-100000}
ROUNDS=${NATURAL_ROUNDS:-21}
QUESTIONS=bench/natural_questions.json
BINS=${NATURAL_BINS:-"this=$BIN"}

bench_workdir
if [ -n "${NATURAL_DATA:-}" ]; then
  DATA=$NATURAL_DATA
  # bench_cleanup removes WORK, never a collection given from outside.
else
  /usr/bin/python3 bench/lib/natural_passages.py "$WORK/passages.txt"
  "$FILL" "$DATA" "$ITEMS" "$WORK/passages.txt" >/dev/null
fi
ITEMS=$(sqlite3 "$DATA/tavrinel.sqlite" 'SELECT count(*) FROM evidence')

median() { sort -g | awk '{ v[NR] = $1 } END { if (NR) printf "%.1f", v[int((NR + 1) / 2)]; else printf "-" }'; }
p95() { sort -g | awk '{ v[NR] = $1 } END { if (NR) printf "%.1f", v[int(NR * 0.95 + 0.999)]; else printf "-" }'; }
json_string() { /usr/bin/python3 -c 'import json,sys; print(json.dumps(sys.argv[1]))' "$1"; }
mapfile -t QS < <(/usr/bin/python3 -c 'import json,sys; [print(q) for q in json.load(open(sys.argv[1]))]' "$QUESTIONS")

fts_ms=- xapian_ms=-
if [ "${NATURAL_ANCHORS:-1}" = 1 ]; then
  fts_ms=$("$FILL" --fts "$DATA" "$QUESTIONS" "$(( ROUNDS < 5 ? ROUNDS : 5 ))" | awk '{ print $2 }' | median)
  xapian_ms=$(/usr/bin/python3 bench/lib/xapian_bm25.py "$DATA" "$QUESTIONS" "$ROUNDS" | awk '{ print $2 }' | median)
fi

# Milliseconds one POST took, by curl's clock.
post_ms() {
  curl -sS -o /dev/null -w '%{http_code} %{time_total}\n' -H "Authorization: Bearer $TOKEN" \
    -H 'Content-Type: application/json' --data "$1" "http://127.0.0.1:$PORT/api/search" |
    awk '$1 != 200 { print "HTTP " $1 > "/dev/stderr"; exit 1 } { printf "%.2f\n", $2 * 1000 }'
}
body() { printf '{"query":%s,"limit":12%s}' "$(json_string "$1")" "$2"; }

echo "natural_search: $ITEMS items of natural text, 20 questions, $ROUNDS rounds (load $(cut -d' ' -f1-3 /proc/loadavg))"
printf '  FTS5 keyword statement alone: %s ms median; Xapian BM25 top 50: %s ms median\n' "$fts_ms" "$xapian_ms"
for entry in $BINS; do
  pick_build "$entry"
  WORK_DATA=$DATA
  started=$(date +%s%N)
  start_engine natural_search --worker tests/fixtures/service_worker.py --ui-port 0 --mcp-port 0
  # The first search starts the query worker and waits for the copy.
  want_kib=$(( ITEMS * 3072 / 1024 ))
  until [ "$(awk '/^RssAnon/ {print $2}' "/proc/$PID/status")" -ge "$want_kib" ]; do sleep 0.1; done
  post_ms "$(body "${QS[0]}" '')" >/dev/null
  copy_s=$(awk -v n="$(date +%s%N)" -v s="$started" 'BEGIN { printf "%.1f", (n - s) / 1e9 }')
  : >"$WORK/hybrid" && : >"$WORK/keyword"
  for _ in $(seq "$ROUNDS"); do
    for q in "${QS[@]}"; do
      post_ms "$(body "$q" '')" >>"$WORK/hybrid"
      post_ms "$(body "$q" ',"keyword_only":true')" >>"$WORK/keyword"
    done
  done
  # Four at once, against the same four alone.
  : >"$WORK/alone" && : >"$WORK/together"
  for r in $(seq "$ROUNDS"); do
    four=()
    for k in 0 1 2 3; do four+=("${QS[$(( (r * 4 + k) % 20 ))]}"); done
    for q in "${four[@]}"; do post_ms "$(body "$q" '')" >>"$WORK/alone"; done
    pids=()
    : >"$WORK/together.$r"
    for q in "${four[@]}"; do
      post_ms "$(body "$q" '')" >>"$WORK/together.$r" &
      pids+=($!)
    done
    wait "${pids[@]}"
    cat "$WORK/together.$r" >>"$WORK/together"
  done
  anon_mib=$(awk '/^RssAnon/ {printf "%.0f", $2 / 1024}' "/proc/$PID/status")
  printf '  %s: hybrid %s ms median (p95 %s), keyword-only %s ms (p95 %s); 4 at once %s ms median (max %s) against %s alone\n' \
    "$LABEL" "$(median <"$WORK/hybrid")" "$(p95 <"$WORK/hybrid")" "$(median <"$WORK/keyword")" "$(p95 <"$WORK/keyword")" \
    "$(median <"$WORK/together")" "$(sort -g "$WORK/together" | tail -n 1)" "$(median <"$WORK/alone")"
  printf '  %s: copy in place %s s after start; anonymous memory %s MiB (%s bytes per item)\n' "$LABEL" "$copy_s" \
    "$anon_mib" "$(awk -v m="$anon_mib" -v n="$ITEMS" 'BEGIN { printf "%.0f", m * 1048576 / n }')"
  kill -9 "$PID" 2>/dev/null; wait "$PID" 2>/dev/null || true; PID=
  DATA=$WORK_DATA
done
