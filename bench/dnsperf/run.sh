#!/usr/bin/env bash
# Queries per second of the core's DNS server answering from its cache, next
# to dnsmasq answering the same names from its cache as a forwarder, with
# dnsperf as the load; then the latency a cache miss adds on top of the
# upstream. Everything listens on free 127.0.0.1 ports.
#
#   bench/dnsperf/run.sh [release build dir]      (default: build/dnsextra-rel)
#
# Environment: DURATION (s, 10), CLIENTS (8), THREADS (2), OUTSTANDING (200),
# NAMES (1000 cached names), MISSES (500 serial cache misses per round),
# ROUNDS (1; the serial misses of every path run that many times, the paths
# interleaved so a busy spell touches each alike, medians over all), PERF=1 records
# the core under load with `perf record -g` and prints its top symbols,
# PERF_MISS=1 records it over the serial misses instead. BASELINE=<build dir>
# runs that build's server too, in the same run (e.g. the build before a
# change), and reports it beside the core.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${1:-$ROOT/build/dnsextra-rel}
SERVER=$BUILD/bench/bench_dnsperf_server
DURATION=${DURATION:-10}
CLIENTS=${CLIENTS:-8}
THREADS=${THREADS:-2}
OUTSTANDING=${OUTSTANDING:-200}
NAMES=${NAMES:-1000}
MISSES=${MISSES:-500}
ROUNDS=${ROUNDS:-1}
DNSMASQ=/usr/sbin/dnsmasq

for tool in dnsperf "$DNSMASQ"; do
  command -v "$tool" >/dev/null || { echo "missing $tool (apt-get install -y dnsperf dnsmasq)" >&2; exit 1; }
done
[ -x "$SERVER" ] || { echo "build bench_dnsperf_server first (cmake --build $BUILD --target bench_dnsperf_server)" >&2; exit 1; }

WORK=$(mktemp -d /tmp/nimbra-dnsperf.XXXXXX)
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${PIDS[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT

# A port free for both UDP and TCP on 127.0.0.1 at the time of asking.
free_port() {
  python3 - <<'PY'
import socket
for _ in range(50):
    u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    u.bind(("127.0.0.1", 0))
    port = u.getsockname()[1]
    t = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        t.bind(("127.0.0.1", port))
    except OSError:
        continue
    finally:
        t.close()
        u.close()
    print(port)
    break
PY
}

start_dnsmasq() {  # name port extra-args...
  local name=$1 port=$2
  shift 2
  "$DNSMASQ" --no-daemon --conf-file=/dev/null --port="$port" --listen-address=127.0.0.1 --bind-interfaces \
    --no-resolv --no-hosts --user=root --pid-file="$WORK/$name.pid" --cache-size=10000 "$@" \
    >"$WORK/$name.log" 2>&1 &
  PIDS+=($!)
}

# Waits until the server on port answers the probe name.
wait_ready() {  # port
  for _ in $(seq 100); do
    if echo "probe.bench.test A" | dnsperf -s 127.0.0.1 -p "$1" -n 1 -t 1 2>/dev/null | grep -q "Queries completed: *1 "; then
      return 0
    fi
    sleep 0.05
  done
  echo "server on port $1 did not answer" >&2
  exit 1
}

# The figure named by $2 from the dnsperf report $1.
field() {
  case $2 in
    qps) awk '/Queries per second:/ {print $4}' "$1" ;;
    lat) awk '/Average Latency \(s\):/ {print $4}' "$1" ;;
    lost) awk '/Queries lost:/ {print $3}' "$1" ;;
    done) awk '/Queries completed:/ {print $3}' "$1" ;;
  esac
}

UP=$(free_port)
# The upstream answers every bench.test name itself; a local TTL lets the
# caches in front of it keep the answers for the whole run.
start_dnsmasq upstream "$UP" --address=/bench.test/127.0.0.1 --local-ttl=3600
wait_ready "$UP"

FW=$(free_port)
start_dnsmasq forwarder "$FW" --server="127.0.0.1#$UP" --dns-forward-max=1000
wait_ready "$FW"

CORE=$(free_port)
"$SERVER" "127.0.0.1:$UP" "127.0.0.1:$CORE" >"$WORK/core.log" 2>&1 &
CORE_PID=$!
PIDS+=($CORE_PID)
wait_ready "$CORE"
BASE=
if [ -n "${BASELINE:-}" ]; then
  BASE_SERVER=$BASELINE/bench/bench_dnsperf_server
  [ -x "$BASE_SERVER" ] || { echo "no $BASE_SERVER" >&2; exit 1; }
  BASE=$(free_port)
  "$BASE_SERVER" "127.0.0.1:$UP" "127.0.0.1:$BASE" >"$WORK/base.log" 2>&1 &
  PIDS+=($!)
  wait_ready "$BASE"
fi

for i in $(seq "$NAMES"); do echo "h$i.bench.test A"; done >"$WORK/cached.txt"
RUN=$$
for r in $(seq "$ROUNDS"); do
  for who in c b u f; do
    for i in $(seq "$MISSES"); do echo "$who$r-$i.$RUN.miss.bench.test A"; done >"$WORK/miss-$who-$r.txt"
  done
done

# Warm every cache with every name once.
for port in "$CORE" $BASE "$FW"; do
  dnsperf -s 127.0.0.1 -p "$port" -d "$WORK/cached.txt" -n 1 -q 20 >"$WORK/warm-$port.txt" 2>&1
  [ "$(field "$WORK/warm-$port.txt" done)" = "$NAMES" ] || { echo "warm-up on port $port incomplete" >&2; cat "$WORK/warm-$port.txt" >&2; exit 1; }
done

load() {  # port report
  dnsperf -s 127.0.0.1 -p "$1" -d "$WORK/cached.txt" -l "$DURATION" -c "$CLIENTS" -T "$THREADS" \
    -q "$OUTSTANDING" >"$2" 2>&1
}

if [ "${PERF:-0}" = 1 ]; then
  perf record -g -o "$WORK/perf.data" -p "$CORE_PID" >/dev/null 2>&1 &
  PERF_PID=$!
  load "$CORE" "$WORK/core-load.txt"
  kill -INT "$PERF_PID"; wait "$PERF_PID" || true
else
  load "$CORE" "$WORK/core-load.txt"
fi
[ -n "$BASE" ] && load "$BASE" "$WORK/base-load.txt"
load "$FW" "$WORK/dnsmasq-load.txt"

# Serial cache misses: one query outstanding, every name new.
# -v lists every answer with its latency, for the median (averages of
# serial loopback queries swing with whatever else the machine runs).
serial() {  # port names report: the answers' lines are added to report
  dnsperf -s 127.0.0.1 -p "$1" -d "$2" -n 1 -c 1 -q 1 -v >"$3.run" 2>&1
  grep '^> ' "$3.run" >>"$3" || true
}
median() {  # report
  grep '^> ' "$1" | awk '{print $NF}' | sort -n | awk '{a[NR]=$1} END {if (NR) print a[int((NR+1)/2)]; else print 0}'
}
average() {  # report
  grep '^> ' "$1" | awk '{s+=$NF} END {if (NR) print s/NR; else print 0}'
}
misses() {  # one round
  serial "$CORE" "$WORK/miss-c-$1.txt" "$WORK/core-miss.txt"
  [ -n "$BASE" ] && serial "$BASE" "$WORK/miss-b-$1.txt" "$WORK/base-miss.txt"
  serial "$UP" "$WORK/miss-u-$1.txt" "$WORK/upstream-miss.txt"
  serial "$FW" "$WORK/miss-f-$1.txt" "$WORK/forwarder-miss.txt"
}
: >"$WORK/core-miss.txt"; : >"$WORK/base-miss.txt"; : >"$WORK/upstream-miss.txt"; : >"$WORK/forwarder-miss.txt"
if [ "${PERF_MISS:-0}" = 1 ]; then
  perf record -g -o "$WORK/perf.data" -p "$CORE_PID" >/dev/null 2>&1 &
  PERF_PID=$!
  sleep 0.5
  serial "$CORE" "$WORK/miss-c-1.txt" "$WORK/core-miss.txt"
  kill -INT "$PERF_PID"; wait "$PERF_PID" || true
else
  for r in $(seq "$ROUNDS"); do
    echo "misses round $r of $ROUNDS, load $(cut -d' ' -f1-3 /proc/loadavg)"
    misses "$r"
  done
fi
if [ "${PERF_MISS:-0}" = 1 ]; then
  [ -n "$BASE" ] && serial "$BASE" "$WORK/miss-b-1.txt" "$WORK/base-miss.txt"
  serial "$UP" "$WORK/miss-u-1.txt" "$WORK/upstream-miss.txt"
  serial "$FW" "$WORK/miss-f-1.txt" "$WORK/forwarder-miss.txt"
fi

us() { awk -v l="$1" 'BEGIN{printf "%.1f", l*1e6}'; }
CQ=$(field "$WORK/core-load.txt" qps); DQ=$(field "$WORK/dnsmasq-load.txt" qps)
echo
echo "Cached answers, ${DURATION}s per server, dnsperf -c $CLIENTS -T $THREADS -q $OUTSTANDING over $NAMES names"
printf '%-22s %14s %14s %10s %16s\n' server QPS "avg lat (us)" lost "x dnsmasq"
row() {  # title report
  local q l
  q=$(field "$2" qps); l=$(field "$2" lat)
  printf '%-22s %14.0f %14.1f %10s %16s\n' "$1" "$q" "$(us "$l")" "$(field "$2" lost)" \
    "$(awk -v c="$q" -v d="$DQ" 'BEGIN{printf "%.2f", c/d}')"
}
row "core DNS server" "$WORK/core-load.txt"
[ -n "$BASE" ] && row "baseline DNS server" "$WORK/base-load.txt"
row "dnsmasq (forwarder)" "$WORK/dnsmasq-load.txt"
awk -v c="$CQ" -v d="$DQ" 'BEGIN{printf "ratio core/dnsmasq: %.2fx\n", c/d}'

PU=$(median "$WORK/upstream-miss.txt")
echo
echo "Cache misses, $MISSES serial queries (one outstanding) x $ROUNDS round(s), load $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-22s %14s %14s %16s\n' path "avg lat (us)" "median (us)" "added (us)"
mrow() {  # title report
  local m
  m=$(median "$2")
  printf '%-22s %14s %14s %16s\n' "$1" "$(us "$(average "$2")")" "$(us "$m")" \
    "$(awk -v c="$m" -v u="$PU" 'BEGIN{printf "%.1f", (c-u)*1e6}')"
}
mrow "direct to upstream" "$WORK/upstream-miss.txt"
mrow "through core" "$WORK/core-miss.txt"
[ -n "$BASE" ] && mrow "through baseline" "$WORK/base-miss.txt"
mrow "through dnsmasq" "$WORK/forwarder-miss.txt"
PC=$(median "$WORK/core-miss.txt"); PF=$(median "$WORK/forwarder-miss.txt")
awk -v c="$PC" -v u="$PU" -v f="$PF" 'BEGIN{printf "resolver overhead over upstream (median): core %.1f us, dnsmasq %.1f us\n", (c-u)*1e6, (f-u)*1e6}'

if [ "${PERF:-0}" = 1 ] || [ "${PERF_MISS:-0}" = 1 ]; then
  echo
  echo "Top symbols of the core (perf report --no-children):"
  perf report -i "$WORK/perf.data" --no-children --stdio -g none --sort dso,symbol --percent-limit 0.7 2>/dev/null |
    grep -E '^ +[0-9]' | sed 's/ *$//' | cut -c1-160 | head -40
  if [ -n "${PERF_KEEP:-}" ]; then cp "$WORK/perf.data" "$PERF_KEEP"; echo "perf data kept in $PERF_KEEP"; fi
fi
