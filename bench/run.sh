#!/usr/bin/env bash
# Load runs of vetra against the local fixture, inside a network namespace of our own.
# usage: bench/run.sh SCENARIO...   (S0 S1 S2 S4 S5 limit, or all)
# Environment: VETRA_BIN=path skips the build; BENCH_PERIOD_MS (default 20) is the
# sampling period; BENCH_RUN_LIMIT_S (default 300) bounds one run of vetra, after which
# it is killed; BENCH_LIMIT_S (default 1800) bounds the whole script. BENCH_TTY=1 runs
# vetra under script(1), its standard error on a terminal, so the live status line is
# drawn (standard output still goes to the file); the fd columns then describe script.
set -euo pipefail

HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(dirname "$HERE")
OUT=$HERE/out

WORK=18001,18002,18003,18004
NOMARK=18011,18012
SLOW=18021,18022
HANG=18031,18032,18033,18034
REFUSED=18041,18042,18043,18044   # nothing listens there
JUDGE=127.0.0.1:18001             # a working port: wrk talks to it directly
AD=127.0.0.1:18099                # closed: the ad feed is refused at once
SEED=42

usage() {
  echo "usage: $0 SCENARIO...   (S0 S1 S2 S4 S5 limit all)" >&2
  exit 2
}
[[ $# -gt 0 ]] || usage
for s in "$@"; do
  case $s in S0|S1|S2|S4|S5|limit|all) ;; *) usage ;; esac
done

# Re-enter in a fresh network namespace: only its loopback exists, the whole 127/8 is
# local there, and its TCP settings are ours to change. Without root, a user namespace
# grants the same.
if [[ ${VETRA_BENCH_NS:-} != 1 ]]; then
  flags=-n
  [[ $(id -u) == 0 ]] || flags=-rn
  exec timeout --foreground -k 10 "${BENCH_LIMIT_S:-1800}" \
    unshare "$flags" env VETRA_BENCH_NS=1 bash "$0" "$@"
fi

PIDS=()
cleanup() {
  local pid
  for pid in "${PIDS[@]}"; do
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  PIDS=()
}
trap cleanup EXIT
trap 'exit 130' INT TERM

forget() {  # drops a pid that has been reaped
  local keep=() p
  for p in "${PIDS[@]}"; do [[ $p == "$1" ]] || keep+=("$p"); done
  PIDS=("${keep[@]}")
}

ip link set lo up
# The fixture parks silent connections in its accept queues; let them hold a whole run.
echo 262144 > /proc/sys/net/core/somaxconn 2>/dev/null ||
  echo "note: somaxconn stays $(cat /proc/sys/net/core/somaxconn): extra silent connections see their SYN dropped" >&2

mkdir -p "$OUT"
cc -O2 -Wall -o "$OUT/fixture" "$HERE/fixture.c"
cc -O2 -Wall -o "$OUT/runner" "$HERE/runner.c"

if [[ -z ${VETRA_BIN:-} ]]; then
  echo "building vetra (judge $JUDGE, ad $AD) in $OUT/build ..." >&2
  cmake -S "$ROOT" -B "$OUT/build" -DVETRA_JUDGE_HOST=$JUDGE -DVETRA_AD_HOST=$AD \
    -DBUILD_TESTING=OFF -DCMAKE_BUILD_TYPE=Release > "$OUT/build.log" 2>&1 &&
    cmake --build "$OUT/build" -j2 --target vetra >> "$OUT/build.log" 2>&1 ||
    { echo "build failed, see $OUT/build.log" >&2; exit 1; }
  VETRA_BIN=$OUT/build/vetra
  echo "source: $(git -C "$ROOT" describe --always --dirty 2>/dev/null || echo unknown)" >&2
fi

net_counters() {  # TCP counters of this namespace, key=value
  awk '$1 == "Tcp:" || $1 == "TcpExt:" {
         if (!seen[$1]++) { for (i = 2; i <= NF; i++) name[$1, i] = $i }
         else for (i = 2; i <= NF; i++) print name[$1, i] "=" $i }' \
    /proc/net/snmp /proc/net/netstat
}

FIXTURE=
start_fixture() {  # $1: directory for its counters
  local args=() p kind ports
  for kind in work nomark slow hang; do
    case $kind in work) ports=$WORK ;; nomark) ports=$NOMARK ;; slow) ports=$SLOW ;; hang) ports=$HANG ;; esac
    for p in ${ports//,/ }; do args+=("$kind:$p"); done
  done
  "$OUT/fixture" "$1/fixture.txt" "${args[@]}" > "$1/fixture.ready" 2> "$1/fixture.err" &
  FIXTURE=$!
  PIDS+=("$FIXTURE")
  local i
  for i in $(seq 50); do
    grep -q ready "$1/fixture.ready" 2>/dev/null && return 0
    kill -0 "$FIXTURE" 2>/dev/null || break
    sleep 0.1
  done
  echo "fixture did not start: $(cat "$1/fixture.err")" >&2
  exit 1
}

stop_fixture() {
  kill -TERM "$FIXTURE" 2>/dev/null || true
  wait "$FIXTURE" || true
  forget "$FIXTURE"
}

run_bounded() {  # runs "$@" in the background, so a signal to us is handled at once
  "$@" &
  local pid=$!
  PIDS+=("$pid")
  wait "$pid" || true
  forget "$pid"
}

DETAILS=$OUT/details.txt
: > "$DETAILS"

scenario() {  # NAME T_SECONDS KIND=COUNT@PORTS...
  local name=$1 t=$2 d=$OUT/$1
  shift 2
  rm -rf "$d" && mkdir -p "$d"
  python3 "$HERE/gen_list.py" "$d/list.txt" "$d/expected.txt" "$SEED" "$@"
  local n
  n=$(wc -l < "$d/list.txt")
  start_fixture "$d"
  cut -d' ' -f1 /proc/loadavg > "$d/load.txt"  # other work on the machine skews a run
  net_counters > "$d/net.before"
  local cmd=("$VETRA_BIN" "$d/list.txt" "$d/found.txt" "${t}s") console=$d/console.txt
  if [[ ${BENCH_TTY:-} == 1 ]]; then
    cmd=(script -qefc "$(printf '%q ' "${cmd[@]}") >$(printf '%q' "$console")" /dev/null)
    console=$d/terminal.txt
  fi
  run_bounded "$OUT/runner" "${BENCH_RUN_LIMIT_S:-300}" "${BENCH_PERIOD_MS:-20}" "$d/trace.txt" \
    "$console" -- "${cmd[@]}" > "$d/run.txt"
  net_counters > "$d/net.after"
  stop_fixture
  python3 "$HERE/report.py" row "$d" "$name" "$n" "$t"
  python3 "$HERE/report.py" details "$d" "$name" >> "$DETAILS"
}

limit() {  # connect + absolute-form request + small reply + close, as fast as wrk goes
  local d=$OUT/limit
  rm -rf "$d" && mkdir -p "$d"
  cat > "$d/judge.lua" <<EOF
wrk.path = "http://$JUDGE/"
wrk.headers["Connection"] = "close"
EOF
  start_fixture "$d"
  cut -d' ' -f1 /proc/loadavg > "$d/load.txt"
  net_counters > "$d/net.before"
  run_bounded "$OUT/runner" 30 "${BENCH_PERIOD_MS:-20}" "$d/trace.txt" "$d/console.txt" -- \
    wrk -t1 -c64 -d3s -s "$d/judge.lua" "http://$JUDGE/" > "$d/run.txt"
  net_counters > "$d/net.after"
  stop_fixture
  python3 "$HERE/report.py" limit "$d" 2000
  python3 "$HERE/report.py" details "$d" limit >> "$DETAILS"
}

run_one() {
  case $1 in
    S0) scenario S0 5 "work+=100@$WORK" ;;
    S1) scenario S1 5 "work+=2000@$WORK" ;;
    S2) scenario S2 3 "refused=6000@$REFUSED" "work+=2000@$WORK" "hang=1000@$HANG" \
          "nomark=500@$NOMARK" "slow+=500@$SLOW" ;;
    S4) scenario S4 3 "hang=18000@$HANG" "work+=7000@$WORK" ;;
    S5) scenario S5 3 "hang=54000@$HANG" "work+=6000@$WORK" ;;
    limit) limit ;;
    all) for s in S0 S1 S2 S4 S5 limit; do run_one "$s"; done ;;
  esac
}

echo "vetra: $VETRA_BIN; open files: soft $(ulimit -Sn), hard $(ulimit -Hn); $(nproc) cores" >&2
python3 "$HERE/report.py" header
for s in "$@"; do run_one "$s"; done
echo
cat "$DETAILS"
