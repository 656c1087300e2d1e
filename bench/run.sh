#!/usr/bin/env bash
# Torvane Monitor benchmarks, in one command:
#
#   bash bench/run.sh            full run (about 7 minutes)
#   bash bench/run.sh --quick    shorter run (about 3 minutes): 5 s wrk runs,
#                                20 s idle windows, 15 s fan-out
#
# Builds the server if needed (scripts/build.sh), then measures:
#   1. HTTP throughput: wrk -t2 -c64 --latency against GET /api/health and
#      GET /api/settings (bearer token, bench/settings.lua), 3 runs each,
#      interleaved with runs against a trivial reference responder
#      (bench/http_ceiling.cpp) that shows what the shared machine allows;
#      medians of requests/s and of p99 latency.
#   2. Idle footprint: VmRSS 5 s after start; executable size, plain and stripped.
#   3. Idle CPU: utime+stime of the whole server over a window with no
#      clients, as a share of one core, with the machine as it is and again
#      with 1,000 extra idle processes (sleep) running; RSS at the end.
#   4. WebSocket fan-out: bench/ws_fanout.cpp opens 200 reading metrics
#      streams plus one that never reads; server CPU per broadcast, message
#      gaps on the readers, and what happens to the stalled client.
#   5. The micro-benchmarks (build/bench/torvane_bench: metric reads, one alert
#      evaluation with the 16 seeded rules), 5 repetitions.
#
# Every server gets a fresh temporary DATA_DIR, listens on 127.0.0.1 on a
# free port, and is stopped with SIGTERM; everything started here is stopped
# on exit. Only loopback traffic. The summary is printed and written to
# bench/results/latest.txt; raw tool output goes to bench/results/raw/.
set -Eeuo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD

QUICK=0
for a in "$@"; do
  case "$a" in
    --quick) QUICK=1 ;;
    -h|--help) awk 'NR > 1 && /^#/ {sub(/^# ?/, ""); print; next} NR > 1 {exit}' "$0"; exit 0 ;;
    *) echo "unknown argument: $a (try --help)" >&2; exit 2 ;;
  esac
done

if [ "$QUICK" = 1 ]; then
  WRK_DURATION=5; IDLE_SECONDS=20; WS_SECONDS=15; GBENCH_REPS=3
else
  WRK_DURATION=10; IDLE_SECONDS=60; WS_SECONDS=40; GBENCH_REPS=5
fi
WRK_RUNS=3
EXTRA_PROCS=1000

BIN=$ROOT/build/torvane-monitor
WS_BIN=$ROOT/build/ws_fanout
CEIL_BIN=$ROOT/build/http_ceiling
GBENCH_BIN=$ROOT/build/bench/torvane_bench
RESULTS=$ROOT/bench/results
RAW=$RESULTS/raw
mkdir -p "$RAW"
rm -f "$RAW"/*

JWT_SECRET_VALUE=$(head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n')
ADMIN_PW="Bench$(head -c 8 /dev/urandom | od -An -tx1 | tr -d ' \n')9x"
HZ=$(getconf CLK_TCK)

# ---------- housekeeping ----------

SERVER_PID=""
SERVER_PORT=""
SERVER_DIR=""
HOLDER_PID=""
EXTRA_PIDS_FILE=""
CEIL_PID=""
TMP_DIRS=()

say() { printf '[%s] %s\n' "$(date +%H:%M:%S)" "$*" >&2; }

stop_server() {
  [ -n "$SERVER_PID" ] || return 0
  if kill -0 "$SERVER_PID" 2>/dev/null; then
    kill -TERM "$SERVER_PID" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$SERVER_PID" 2>/dev/null || break; sleep 0.1; done
    if kill -0 "$SERVER_PID" 2>/dev/null; then
      say "server $SERVER_PID ignored SIGTERM for 5 s; sending SIGKILL"
      kill -KILL "$SERVER_PID" 2>/dev/null || true
    fi
  fi
  wait "$SERVER_PID" 2>/dev/null || true
  SERVER_PID=""
}

stop_extra_procs() {
  [ -n "$HOLDER_PID" ] || return 0
  # The sleeps by their ids (the holder's wait then returns and it ends), and
  # the holder itself in case it had not written the list yet.
  if [ -s "${EXTRA_PIDS_FILE:-}" ] && kill -0 "$HOLDER_PID" 2>/dev/null; then
    # shellcheck disable=SC2046
    kill -TERM $(cat "$EXTRA_PIDS_FILE") 2>/dev/null || true
  fi
  kill -TERM "$HOLDER_PID" 2>/dev/null || true
  wait "$HOLDER_PID" 2>/dev/null || true
  HOLDER_PID=""
  [ -e "${EXTRA_PIDS_FILE:-}.part" ] && rm -f "$EXTRA_PIDS_FILE.part"
  return 0
}

stop_ceiling() {
  [ -n "$CEIL_PID" ] || return 0
  kill -TERM "$CEIL_PID" 2>/dev/null || true
  wait "$CEIL_PID" 2>/dev/null || true
  CEIL_PID=""
}

cleanup() {
  stop_ceiling
  stop_server
  stop_extra_procs
  for d in "${TMP_DIRS[@]}"; do rm -rf "$d"; done
}
trap cleanup EXIT
trap 'say "stopped by a signal"; exit 130' INT TERM HUP
trap 'say "failed (exit $?) at line $LINENO: $BASH_COMMAND"' ERR

# ---------- helpers ----------

# median of the arguments (numbers)
median() {
  printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {
    if (NR == 0) { print "nan"; exit }
    if (NR % 2) print a[(NR + 1) / 2]; else print (a[NR / 2] + a[NR / 2 + 1]) / 2 }'
}

# "a op b" with floating point, as an exit status
fcmp() { awk -v a="$1" -v b="$3" -v op="$2" 'BEGIN {
  r = (op == "<") ? a < b : (op == "<=") ? a <= b : (op == ">") ? a > b : a >= b; exit !r }'; }

verdict() { if fcmp "$1" "$2" "$3"; then echo PASS; else echo MISS; fi; }

free_port() {
  local p
  for _ in $(seq 100); do
    p=$((20000 + RANDOM % 40000))
    if [ -z "$(ss -Htan "( sport = :$p )" 2>/dev/null)" ]; then echo "$p"; return 0; fi
  done
  echo "no free port found" >&2
  return 1
}

proc_count() { find /proc -maxdepth 1 -name '[0-9]*' -type d 2>/dev/null | wc -l; }

# utime+stime of the whole process, in clock ticks (the name is skipped
# first: it may hold blanks)
proc_ticks() { sed 's/^.*) //' "/proc/$1/stat" | awk '{print $12 + $13}'; }

# "tid ticks" for every thread of the process, in creation order
thread_ticks() {
  local t
  for t in $(ls "/proc/$1/task" | sort -n); do
    printf '%s %s\n' "$t" "$(sed 's/^.*) //' "/proc/$1/task/$t/stat" 2>/dev/null | awk '{print $12 + $13}')"
  done
}

rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }

kib_to_mib() { awk -v k="$1" 'BEGIN {printf "%.1f", k / 1024}'; }

# start_server RATE_LIMIT: fresh data directory, free port; waits for /api/health
start_server() {
  local rate=${1:-60}
  SERVER_DIR=$(mktemp -d /tmp/torvane-bench.XXXXXX)
  TMP_DIRS+=("$SERVER_DIR")
  SERVER_PORT=$(free_port)
  HOST=127.0.0.1 PORT=$SERVER_PORT DATA_DIR=$SERVER_DIR JWT_SECRET=$JWT_SECRET_VALUE \
    ADMIN_PASSWORD=$ADMIN_PW RATE_LIMIT_PER_MIN=$rate \
    "$BIN" >"$SERVER_DIR/server.log" 2>&1 &
  SERVER_PID=$!
  SERVER_STARTED=$(date +%s.%N)
  for _ in $(seq 100); do
    if curl -fsS -o /dev/null --max-time 1 "http://127.0.0.1:$SERVER_PORT/api/health" 2>/dev/null; then
      return 0
    fi
    kill -0 "$SERVER_PID" 2>/dev/null || break
    sleep 0.1
  done
  echo "server did not come up; its log:" >&2
  cat "$SERVER_DIR/server.log" >&2
  exit 1
}

# sleeps until the running server is $1 seconds old
sleep_until_age() {
  local left
  left=$(awk -v s="$SERVER_STARTED" -v n="$(date +%s.%N)" -v a="$1" 'BEGIN {d = s + a - n; print (d > 0 ? d : 0)}')
  sleep "$left"
}

login() {
  local body
  body=$(curl -fsS --max-time 10 -H 'Content-Type: application/json' \
    -d "{\"username\":\"admin\",\"password\":\"$ADMIN_PW\"}" "http://127.0.0.1:$SERVER_PORT/api/login")
  printf '%s' "$body" | sed -n 's/.*"token":"\([^"]*\)".*/\1/p'
}

# idle_window SECONDS LABEL: measures the running server's CPU over a window
# split in three parts; sets IDLE_PCT IDLE_PCT_PARTS IDLE_PCT_MEDIAN
# IDLE_US_PER_S (from the median third) IDLE_RSS IDLE_THREADS IDLE_PROCS and
# IDLE_NOTE (set when the machine's process count moved by more than 50
# during the window: someone else started or ended processes, and the
# figure does not describe the intended condition)
idle_window() {
  local secs=$1 label=$2 part t0 tp tn w0 w1 parts=() before after p lo hi
  part=$(awk -v s="$secs" 'BEGIN {printf "%.3f", s / 3}')
  lo=$(proc_count); hi=$lo
  before=$(mktemp); after=$(mktemp)
  thread_ticks "$SERVER_PID" >"$before"
  t0=$(proc_ticks "$SERVER_PID"); w0=$(date +%s.%N)
  tp=$t0
  for _ in 1 2 3; do
    sleep "$part"
    tn=$(proc_ticks "$SERVER_PID")
    p=$(proc_count); [ "$p" -lt "$lo" ] && lo=$p; [ "$p" -gt "$hi" ] && hi=$p
    parts+=("$(awk -v d=$((tn - tp)) -v hz="$HZ" -v s="$part" 'BEGIN {printf "%.3f", d / hz / s * 100}')")
    tp=$tn
  done
  w1=$(date +%s.%N)
  thread_ticks "$SERVER_PID" >"$after"
  IDLE_PCT=$(awk -v d=$((tn - t0)) -v hz="$HZ" -v a="$w0" -v b="$w1" 'BEGIN {printf "%.3f", d / hz / (b - a) * 100}')
  IDLE_PCT_PARTS="${parts[*]}"
  IDLE_PCT_MEDIAN=$(median "${parts[@]}")
  IDLE_US_PER_S=$(awk -v p="$IDLE_PCT_MEDIAN" 'BEGIN {printf "%.0f", p / 100 * 1e6}')
  IDLE_PROCS="$lo-$hi"; [ "$lo" = "$hi" ] && IDLE_PROCS=$lo
  IDLE_NOTE=""
  [ $((hi - lo)) -gt 50 ] && IDLE_NOTE=" [UNRELIABLE: the process count moved $lo..$hi during the window]"
  IDLE_RSS=$(rss_kib "$SERVER_PID")
  # Threads that used CPU in the window: "#n" is the thread's creation rank
  # (#1 the main thread), with its CPU in ms.
  IDLE_THREADS=$(awk -v hz="$HZ" 'NR == FNR {b[$1] = $2; next}
    {n++; d = $2 - b[$1]; if (d > 0) printf "#%d:%dms ", n, d * 1000 / hz}' "$before" "$after")
  rm -f "$before" "$after"
  printf '%s: %s %% of one core over %s s (thirds: %s); RSS %s KiB; threads %s; processes %s%s\n' \
    "$label" "$IDLE_PCT" "$secs" "$IDLE_PCT_PARTS" "$IDLE_RSS" "$IDLE_THREADS" "$IDLE_PROCS" "$IDLE_NOTE" >>"$RAW/idle.txt"
}

# parse_wrk FILE -> "rps p99_ms non2xx socket_errors requests"
parse_wrk() {
  awk '
    /^Requests\/sec:/ { rps = $2 }
    /^ +99%/ {
      v = $2
      if (v ~ /us$/) { sub(/us$/, "", v); v = v / 1000 }
      else if (v ~ /ms$/) { sub(/ms$/, "", v) }
      else if (v ~ /m$/) { sub(/m$/, "", v); v = v * 60000 }
      else if (v ~ /s$/) { sub(/s$/, "", v); v = v * 1000 }
      p99 = v
    }
    /Non-2xx or 3xx responses:/ { bad = $NF }
    /Socket errors:/ { errs = $0; sub(/.*Socket errors: */, "", errs); gsub(/ /, "", errs) }
    / requests in / { reqs = $1 }
    END { printf "%s %s %s %s %s\n", rps, p99, (bad == "" ? 0 : bad), (errs == "" ? "none" : errs), reqs }' "$1"
}

# wrk_run NAME PID URL [wrk args...]: one wrk run; sets RPS P99 BAD ERRS and
# CPU_US (CPU time of process PID per completed request, in microseconds)
wrk_run() {
  local name=$1 pid=$2 url=$3 t0 t1 reqs
  shift 3
  t0=$(proc_ticks "$pid")
  timeout $((WRK_DURATION + 30)) wrk -t2 -c64 -d"${WRK_DURATION}s" --latency "$@" "$url" >"$RAW/wrk-$name.txt" 2>&1
  t1=$(proc_ticks "$pid")
  read -r RPS P99 BAD ERRS reqs < <(parse_wrk "$RAW/wrk-$name.txt")
  CPU_US=$(awk -v d=$((t1 - t0)) -v hz="$HZ" -v n="${reqs:-0}" 'BEGIN {if (n > 0) printf "%.1f", d / hz * 1e6 / n; else print "nan"}')
  say "  $name: $RPS req/s, p99 $P99 ms, $CPU_US us CPU per request"
}

# ---------- 0. build ----------

# An unconfigured tree gets the project's build; a configured one only has the
# targets measured here brought up to date, so unrelated work in progress
# (tests) cannot stop the benchmarks.
if [ ! -f build/CMakeCache.txt ]; then
  say "building (scripts/build.sh)"
  bash scripts/build.sh >"$RAW/build.txt" 2>&1 || { tail -40 "$RAW/build.txt" >&2; exit 1; }
else
  say "bringing the server up to date (cmake --build build --target torvane-monitor)"
  cmake --build build -j"$(nproc)" --target torvane-monitor >"$RAW/build.txt" 2>&1 \
    || { tail -40 "$RAW/build.txt" >&2; exit 1; }
fi
[ -x "$BIN" ] || { echo "no server executable at $BIN" >&2; exit 1; }
# The micro-benchmarks (bench/metrics_bench.cpp) come from the CMake build when
# its bench option is on; it is switched on here when needed.
GBENCH_OK=0
if [ -f bench/metrics_bench.cpp ]; then
  if ! grep -q '^TORVANE_BUILD_BENCH:BOOL=ON' build/CMakeCache.txt; then
    say "switching the build's micro-benchmarks on (-DTORVANE_BUILD_BENCH=ON)"
    cmake -S . -B build -DTORVANE_BUILD_BENCH=ON >>"$RAW/build.txt" 2>&1 || true
  fi
  say "building the micro-benchmarks (target torvane_bench)"
  cmake --build build -j"$(nproc)" --target torvane_bench >>"$RAW/build.txt" 2>&1 && GBENCH_OK=1 \
    || say "the micro-benchmarks did not build (see bench/results/raw/build.txt); skipping them"
fi
if [ ! -x "$WS_BIN" ] || [ bench/ws_fanout.cpp -nt "$WS_BIN" ]; then
  say "building the fan-out client"
  g++ -O2 -std=c++20 bench/ws_fanout.cpp -o "$WS_BIN" -lpthread
fi

if [ ! -x "$CEIL_BIN" ] || [ bench/http_ceiling.cpp -nt "$CEIL_BIN" ]; then
  say "building the reference responder"
  g++ -O2 -std=c++20 bench/http_ceiling.cpp -o "$CEIL_BIN" -lpthread
fi

GIT_REV=$(git describe --always --dirty 2>/dev/null || echo unknown)
START_PROCS=$(proc_count)
START_LOAD=$(cut -d' ' -f1-3 /proc/loadavg)

# ---------- 2 + 3a. idle footprint and idle CPU, machine as it is ----------

say "idle footprint and idle CPU (${IDLE_SECONDS} s, machine as it is)"
start_server 60
sleep_until_age 5
RSS_5S=$(rss_kib "$SERVER_PID")
THREADS_IDLE=$(awk '/^Threads:/ {print $2}' "/proc/$SERVER_PID/status")
idle_window "$IDLE_SECONDS" "idle, machine as it is"
IDLE0_PCT=$IDLE_PCT IDLE0_MED=$IDLE_PCT_MEDIAN IDLE0_PARTS=$IDLE_PCT_PARTS IDLE0_RSS=$IDLE_RSS
IDLE0_US=$IDLE_US_PER_S IDLE0_THREADS=$IDLE_THREADS IDLE0_PROCS=$IDLE_PROCS IDLE0_NOTE=$IDLE_NOTE
stop_server

EXE_BYTES=$(stat -c %s "$BIN")
STRIPPED=$(mktemp /tmp/torvane-stripped.XXXXXX)
strip -o "$STRIPPED" "$BIN"
EXE_STRIPPED=$(stat -c %s "$STRIPPED")
rm -f "$STRIPPED"

# ---------- 3b. idle CPU with 1,000 extra idle processes ----------

say "idle CPU with $EXTRA_PROCS extra idle processes (${IDLE_SECONDS} s)"
# A holder subshell starts the sleeps (which end by themselves after 10
# minutes at the latest) and writes their ids to a file once all are running;
# they are ended by those ids.
EXTRA_PIDS_FILE=$(mktemp /tmp/torvane-bench-pids.XXXXXX)
TMP_DIRS+=("$EXTRA_PIDS_FILE")
(
  trap 'kill $(jobs -p) 2>/dev/null; exit 0' TERM
  for _ in $(seq "$EXTRA_PROCS"); do sleep 600 & done
  jobs -p >"$EXTRA_PIDS_FILE.part" && mv "$EXTRA_PIDS_FILE.part" "$EXTRA_PIDS_FILE"
  wait
) >/dev/null 2>&1 &
HOLDER_PID=$!
for _ in $(seq 600); do
  [ -s "$EXTRA_PIDS_FILE" ] && break
  sleep 0.1
done
[ -s "$EXTRA_PIDS_FILE" ] || say "the extra processes were not all started within 60 s"
start_server 60
sleep_until_age 5
idle_window "$IDLE_SECONDS" "idle, +$EXTRA_PROCS processes"
IDLE1_PCT=$IDLE_PCT IDLE1_MED=$IDLE_PCT_MEDIAN IDLE1_PARTS=$IDLE_PCT_PARTS IDLE1_RSS=$IDLE_RSS
IDLE1_THREADS=$IDLE_THREADS IDLE1_PROCS=$IDLE_PROCS IDLE1_NOTE=$IDLE_NOTE
stop_server
stop_extra_procs

# ---------- 1. HTTP throughput ----------

say "HTTP throughput (wrk -t2 -c64 -d${WRK_DURATION}s, $WRK_RUNS runs per route)"
start_server 1000000000
TOKEN=$(login)
[ -n "$TOKEN" ] || { echo "login failed" >&2; exit 1; }
code=$(curl -s -o /dev/null -w '%{http_code}' -H "Authorization: Bearer $TOKEN" "http://127.0.0.1:$SERVER_PORT/api/settings")
[ "$code" = 200 ] || { echo "GET /api/settings answered $code" >&2; exit 1; }
CEIL_PORT=$(free_port)
"$CEIL_BIN" "$CEIL_PORT" 600 &
CEIL_PID=$!
HTTP_LOAD_START=$(cut -d' ' -f1 /proc/loadavg)
H_RPS=(); H_P99=(); H_BAD=0; S_RPS=(); S_P99=(); S_BAD=0; C_RPS=(); C_P99=(); ERRS_ALL=""
# One round = reference responder, health, settings; rounds are repeated so
# that a burst of outside load hits all three alike.
H_CPU=(); S_CPU=(); C_CPU=()
for i in $(seq "$WRK_RUNS"); do
  wrk_run "reference-$i" "$CEIL_PID" "http://127.0.0.1:$CEIL_PORT/api/health"
  C_RPS+=("$RPS"); C_P99+=("$P99"); C_CPU+=("$CPU_US")
  wrk_run "health-$i" "$SERVER_PID" "http://127.0.0.1:$SERVER_PORT/api/health"
  H_RPS+=("$RPS"); H_P99+=("$P99"); H_CPU+=("$CPU_US"); H_BAD=$((H_BAD + BAD)); [ "$ERRS" = none ] || ERRS_ALL+=" health#$i:$ERRS"
  TORVANE_TOKEN=$TOKEN wrk_run "settings-$i" "$SERVER_PID" "http://127.0.0.1:$SERVER_PORT/api/settings" -s bench/settings.lua
  S_RPS+=("$RPS"); S_P99+=("$P99"); S_CPU+=("$CPU_US"); S_BAD=$((S_BAD + BAD)); [ "$ERRS" = none ] || ERRS_ALL+=" settings#$i:$ERRS"
done
stop_ceiling
HTTP_LOAD_END=$(cut -d' ' -f1 /proc/loadavg)
HTTP_RSS=$(rss_kib "$SERVER_PID")
stop_server
H_RPS_MED=$(median "${H_RPS[@]}"); H_P99_MED=$(median "${H_P99[@]}")
S_RPS_MED=$(median "${S_RPS[@]}"); S_P99_MED=$(median "${S_P99[@]}")
C_RPS_MED=$(median "${C_RPS[@]}"); C_P99_MED=$(median "${C_P99[@]}")
H_CPU_MED=$(median "${H_CPU[@]}"); S_CPU_MED=$(median "${S_CPU[@]}"); C_CPU_MED=$(median "${C_CPU[@]}")
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {if (b > 0) printf "%.2f", a / b; else print "n/a"}'; }

# ---------- 4. WebSocket fan-out ----------

say "WebSocket fan-out (200 readers + 1 stalled, ${WS_SECONDS} s)"
start_server 1000000000
TOKEN=$(login)
sleep_until_age 3
timeout $((WS_SECONDS + 90)) "$WS_BIN" --host 127.0.0.1 --port "$SERVER_PORT" --token "$TOKEN" \
  --pid "$SERVER_PID" --clients 200 --seconds "$WS_SECONDS" --idle-us-per-s "$IDLE0_US" \
  --rcvbuf 4096 >"$RAW/ws_fanout.txt" 2>&1 || say "the fan-out client failed (see $RAW/ws_fanout.txt)"
WS_RSS=$(rss_kib "$SERVER_PID")
stop_server
ws() { sed -n "s/^RESULT .*\b$1=\([^ ]*\).*/\1/p" "$RAW/ws_fanout.txt" | head -1; }

# ---------- 5. micro-benchmarks ----------

GBENCH_LINES=""
if [ "$GBENCH_OK" = 1 ] && [ -x "$GBENCH_BIN" ]; then
  say "micro-benchmarks ($GBENCH_REPS repetitions)"
  if timeout 600 "$GBENCH_BIN" --benchmark_repetitions="$GBENCH_REPS" \
       --benchmark_report_aggregates_only=true >"$RAW/torvane_bench.txt" 2>&1; then
    GBENCH_LINES=$(grep '_median' "$RAW/torvane_bench.txt" | sed 's/  */ /g')
  else
    GBENCH_LINES="(failed, see $RAW/torvane_bench.txt)"
  fi
else
  GBENCH_LINES="(skipped: build/bench/torvane_bench could not be built)"
fi

# ---------- summary ----------

{
  echo "Torvane Monitor benchmarks - $(date -u '+%Y-%m-%d %H:%M UTC'), $([ "$QUICK" = 1 ] && echo quick || echo full) run"
  echo "source: $GIT_REV; machine: $(nproc) cores, $START_PROCS processes, load at start $START_LOAD"
  echo
  echo "1. HTTP throughput (wrk -t2 -c64 -d${WRK_DURATION}s --latency, $WRK_RUNS runs, medians)"
  printf '   GET /api/health    %8.0f req/s  p99 %6.2f ms   runs: %s req/s  [target >=50000, p99 <10 ms: %s/%s]\n' \
    "$H_RPS_MED" "$H_P99_MED" "${H_RPS[*]}" "$(verdict "$H_RPS_MED" '>=' 50000)" "$(verdict "$H_P99_MED" '<' 10)"
  printf '   GET /api/settings  %8.0f req/s  p99 %6.2f ms   runs: %s req/s  [target >=15000, p99 <10 ms: %s/%s]\n' \
    "$S_RPS_MED" "$S_P99_MED" "${S_RPS[*]}" "$(verdict "$S_RPS_MED" '>=' 15000)" "$(verdict "$S_P99_MED" '<' 10)"
  printf '   reference responder %8.0f req/s  p99 %6.2f ms   runs: %s req/s  (bench/http_ceiling.cpp: the machine'"'"'s own limit)\n' \
    "$C_RPS_MED" "$C_P99_MED" "${C_RPS[*]}"
  echo "   CPU per request (median): health $H_CPU_MED us, settings $S_CPU_MED us, reference $C_CPU_MED us (the process's utime+stime / requests)"
  echo "   ratio to the reference: health $(ratio "$H_RPS_MED" "$C_RPS_MED"), settings $(ratio "$S_RPS_MED" "$C_RPS_MED"); load average $HTTP_LOAD_START at start, $HTTP_LOAD_END at end"
  echo "   non-2xx answers: health $H_BAD, settings $S_BAD; socket errors:${ERRS_ALL:- none}; RSS after load $(kib_to_mib "$HTTP_RSS") MiB"
  echo
  echo "2. Idle footprint"
  echo "   RSS 5 s after start      $(kib_to_mib "$RSS_5S") MiB ($RSS_5S KiB), $THREADS_IDLE threads"
  printf '   executable               %s bytes (%.1f MiB); stripped %s bytes (%.1f MiB)\n' \
    "$EXE_BYTES" "$(awk -v b="$EXE_BYTES" 'BEGIN {print b / 1048576}')" \
    "$EXE_STRIPPED" "$(awk -v b="$EXE_STRIPPED" 'BEGIN {print b / 1048576}')"
  echo
  echo "3. Idle CPU (utime+stime over ${IDLE_SECONDS} s, no clients; % of one core)"
  printf '   machine as it is (%s procs)   %.3f %%  (thirds: %s; median %s)  RSS end %s MiB  [target <0.3 %%: %s]%s\n' \
    "$IDLE0_PROCS" "$IDLE0_PCT" "$IDLE0_PARTS" "$IDLE0_MED" "$(kib_to_mib "$IDLE0_RSS")" "$(verdict "$IDLE0_PCT" '<' 0.3)" "$IDLE0_NOTE"
  printf '   +%s idle processes (%s procs) %.3f %%  (thirds: %s; median %s)  RSS end %s MiB  [target <1.5 %%: %s]%s\n' \
    "$EXTRA_PROCS" "$IDLE1_PROCS" "$IDLE1_PCT" "$IDLE1_PARTS" "$IDLE1_MED" "$(kib_to_mib "$IDLE1_RSS")" "$(verdict "$IDLE1_PCT" '<' 1.5)" "$IDLE1_NOTE"
  echo "   CPU by thread (#creation rank:ms): as is: ${IDLE0_THREADS:-none}; +$EXTRA_PROCS: ${IDLE1_THREADS:-none}"
  echo
  echo "4. WebSocket fan-out ($(ws readers_open) readers + 1 never-reading client, $(ws window_s) s window, $(ws msg_bytes) B messages)"
  echo "   server CPU per broadcast   $(ws cpu_per_broadcast_us) us all-in; $(ws cpu_net_per_broadcast_us) us net of the idle cost ($IDLE0_US us/s, median third of section 3)"
  echo "   reader message gaps        median $(ws gap_median_ms) ms, p99 $(ws gap_p99_ms) ms, max $(ws gap_max_ms) ms, min $(ws gap_min_ms) ms  [target ~1000 ms: $(verdict "$(ws gap_max_ms)" '<' 1500)]"
  echo "   one broadcast's spread     median $(ws spread_median_ms) ms, max $(ws spread_max_ms) ms across readers; first message $(ws first_msg_median_ms) ms after handshake (median)"
  echo "   readers lost               $(ws readers_lost) (failed to connect: $(ws readers_failed)); server RSS with 201 streams $(kib_to_mib "$WS_RSS") MiB"
  case "$(ws stalled)" in
    disconnected) echo "   stalled client             disconnected by the server $(ws stalled_closed_after_s) s after connecting" ;;
    still-connected)
      est=$(ws stall_estimate_s)
      echo "   stalled client             still connected at the end: the server's kernel send buffer (tb=$(ws stalled_tb) B) absorbs the"
      echo "                              stream first (queued $(ws stalled_w) B, unsent $(ws stalled_server_unsent) B)${est:+; drop expected after ~$((est / 60)) min}" ;;
    *) echo "   stalled client             not measured (see $RAW/ws_fanout.txt)" ;;
  esac
  echo
  echo "5. Micro-benchmarks: metric reads, alert evaluation (torvane_bench, $GBENCH_REPS repetitions, medians: wall, CPU, iterations, counters)"
  printf '%s\n' "$GBENCH_LINES" | sed 's/^/   /'
  echo
  echo "raw output: bench/results/raw/"
} | tee "$RESULTS/latest.txt"
