#!/usr/bin/env bash
# Load runs of vetra against the local fixture, inside a network namespace of our own.
# Each scenario runs vetra twice on the same list: free to use every CPU of our affinity
# mask, then held to one CPU with taskset, so the tables show how it scales.
# usage: bench/run.sh SCENARIO...   (S0 S1 S2 S4 S5 S6 S7 N1 N2 read limit collide, or all)
# `limit` measures the two floors vetra is compared with: a bare C loop of refused
# connects, and wrk's Connection-close exchanges. It runs whenever S1 or S6 does (at the
# end, unless named), so every such run has its floors from the same run. N1 and N2 (S2's
# list, each proxy given by a name of its own, which a name server in the namespace
# answers; N2 loses 5 % of the queries on the way in) bring S2 along (first, unless
# named), whose CPU they are held against.
# Environment: VETRA_BIN=path skips the build; BENCH_PERIOD_MS (default 20) is the
# sampling period; BENCH_RUN_LIMIT_S (default 300) bounds one run of vetra, after which
# it is killed; BENCH_LIMIT_S (default 1800) bounds the whole script. BENCH_ONE_CPU=0
# skips the runs held to one CPU. BENCH_FLOOR_WINDOW (default 1000) is how many connects
# the refused floor keeps in flight. BENCH_READ_LINES (default 10000000) sizes the list of
# the reading measurement. BENCH_COLLIDE_LINES (default 200000) sizes the two lists of
# `collide`, BENCH_COLLIDE_ROUNDS (default 5) sets how many pairs of runs it makes.
# BENCH_TTY=1 runs vetra under script(1), its standard error on a terminal, so the live
# status line is drawn (standard output still goes to the file); the fd columns then
# describe script.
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
  echo "usage: $0 SCENARIO...   (S0 S1 S2 S4 S5 S6 S7 N1 N2 read limit collide all)" >&2
  exit 2
}
[[ $# -gt 0 ]] || usage
for s in "$@"; do
  case $s in S0|S1|S2|S4|S5|S6|S7|N1|N2|read|limit|collide|all) ;; *) usage ;; esac
done
# The scenarios compared with a floor bring the floors along.
want_floors=0
for s in "$@"; do
  case $s in S1|S6) want_floors=1 ;; limit|all) want_floors=0; break ;; esac
done
[[ $want_floors == 0 ]] || set -- "$@" limit
want_s2=0
for s in "$@"; do
  case $s in N1|N2) want_s2=1 ;; S2|all) want_s2=0; break ;; esac
done
[[ $want_s2 == 0 ]] || set -- S2 "$@"

# Re-enter in a fresh network namespace: only its loopback exists, the whole 127/8 is
# local there, and its TCP settings are ours to change. Without root, a user namespace
# grants the same. A mount namespace of our own comes with it, where the name scenarios
# show vetra a resolv.conf of theirs: the machine's own resolver is left as it is.
if [[ ${VETRA_BENCH_NS:-} != 1 ]]; then
  flags=-nm
  [[ $(id -u) == 0 ]] || flags=-rnm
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
cc -O2 -Wall -o "$OUT/gen_list" "$HERE/gen_list.c"
cc -O2 -Wall -o "$OUT/floor_refused" "$HERE/floor_refused.c"

# The runs held to one CPU take the first CPU we may use (CPU 0 unless we are pinned).
CPUS=$(nproc)
ONE_CPU=$(python3 -c 'import os; print(min(os.sched_getaffinity(0)))')
RUNS=(all-cpus one-cpu)
[[ ${BENCH_ONE_CPU:-1} != 0 ]] || RUNS=(all-cpus)

if [[ -z ${VETRA_BIN:-} ]]; then
  echo "building vetra (judge $JUDGE, ad $AD) in $OUT/build ..." >&2
  cmake -S "$ROOT" -B "$OUT/build" -DVETRA_JUDGE_HOST=$JUDGE -DVETRA_AD_HOST=$AD \
    -DBUILD_TESTING=OFF -DCMAKE_BUILD_TYPE=Release > "$OUT/build.log" 2>&1 &&
    cmake --build "$OUT/build" -j2 --target vetra >> "$OUT/build.log" 2>&1 ||
    { echo "build failed, see $OUT/build.log" >&2; exit 1; }
  VETRA_BIN=$OUT/build/vetra
  echo "source: $(git -C "$ROOT" describe --always --dirty 2>/dev/null || echo unknown)" >&2
fi

net_counters() {  # TCP and UDP counters of this namespace, key=value (UDP's as UdpName)
  awk '$1 == "Tcp:" || $1 == "TcpExt:" || $1 == "Udp:" {
         if (!seen[$1]++) { for (i = 2; i <= NF; i++) name[$1, i] = $i }
         else for (i = 2; i <= NF; i++) print ($1 == "Udp:" ? "Udp" : "") name[$1, i] "=" $i }' \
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

# The name server of the name scenarios: dnsmasq on a loopback address of its own,
# answering the scenario's names from a hosts file and every other name under .test as
# not existing; it asks no other server. vetra sees it through /etc/resolv.conf,
# bind-mounted in this mount namespace only.
NS_ADDR=127.53.0.1
NAMESERVER=
start_nameserver() {  # HOSTS_FILE DIR
  dnsmasq --keep-in-foreground --conf-file=/dev/null --pid-file --no-resolv --no-hosts \
    --bind-interfaces --listen-address=$NS_ADDR --port=53 --local=/test/ --addn-hosts="$1" \
    --user="$(id -un)" --log-facility="$2/nameserver.log" 2>"$2/nameserver.err" &
  NAMESERVER=$!
  PIDS+=("$NAMESERVER")
  local hex i  # the address as /proc/net/udp shows it
  hex=$(echo "$NS_ADDR" | awk -F. '{ printf "%02X%02X%02X%02X", $4, $3, $2, $1 }')
  for i in $(seq 100); do
    grep -q " $hex:0035 " /proc/net/udp && return 0
    kill -0 "$NAMESERVER" 2>/dev/null || break
    sleep 0.1
  done
  echo "name server did not start: $(cat "$2/nameserver.err")" >&2
  exit 1
}

stop_nameserver() {  # DIR: its CPU and the queries it answered, in DIR/nameserver.txt
  local stat
  stat=$(cut -d')' -f2 "/proc/$NAMESERVER/stat")
  kill -USR1 "$NAMESERVER" 2>/dev/null || true  # dnsmasq logs its counts on USR1
  sleep 0.3
  kill -TERM "$NAMESERVER" 2>/dev/null || true
  wait "$NAMESERVER" || true
  forget "$NAMESERVER"
  {
    echo "$stat" | awk -v hz="$(getconf CLK_TCK)" '{ printf "cpu_s=%.2f\n", ($12 + $13) / hz }'
    sed -n 's/.*queries answered locally \([0-9]*\).*/answered=\1/p' "$1/nameserver.log" | tail -1
  } > "$1/nameserver.txt"
}

# A lossy way in: nftables in the namespace drops 5 % of the queries to the name server.
lose_queries() {  # on|off
  if [[ $1 == off ]]; then
    nft delete table inet bench_loss 2>/dev/null || true
    return
  fi
  nft -f - <<EOF
table inet bench_loss {
  chain input {
    type filter hook input priority 0;
    ip daddr $NS_ADDR udp dport 53 numgen random mod 100 < 5 counter drop
  }
}
EOF
}

lost_queries() {  # the queries the rule above has dropped so far (none without it)
  { nft list table inet bench_loss 2>/dev/null || true; } |
    sed -n 's/.*counter packets \([0-9]*\).*/\1/p'
}

DETAILS=$OUT/details.txt
: > "$DETAILS"

run_vetra() {  # LIST DIR WHICH T_SECONDS WITH_FIXTURE: one run of vetra, its files in DIR
  local list=$1 r=$2 which=$3 t=$4 fixture=$5 pin=() cpus=$CPUS
  rm -rf "$r" && mkdir -p "$r"
  if [[ $which == one-cpu ]]; then
    pin=(taskset -c "$ONE_CPU")
    cpus=1
  fi
  echo "$cpus" > "$r/cpus.txt"
  [[ $fixture == no ]] || start_fixture "$r"
  cut -d' ' -f1 /proc/loadavg > "$r/load.txt"  # other work on the machine skews a run
  net_counters > "$r/net.before"
  local cmd=("${pin[@]}" "$VETRA_BIN" "$list" "$r/found.txt" "${t}s") console=$r/console.txt
  if [[ ${BENCH_TTY:-} == 1 ]]; then
    cmd=(script -qefc "$(printf '%q ' "${cmd[@]}") >$(printf '%q' "$console")" /dev/null)
    console=$r/terminal.txt
  fi
  run_bounded "$OUT/runner" "${BENCH_RUN_LIMIT_S:-300}" "${BENCH_PERIOD_MS:-20}" "$r/trace.txt" \
    "$console" -- "${cmd[@]}" > "$r/run.txt"
  net_counters > "$r/net.after"
  [[ $fixture == no ]] || stop_fixture
}

new_list() {  # NAME T_SECONDS GROUP...: a fresh scenario directory and its list
  local d=$OUT/$1
  rm -rf "$d" && mkdir -p "$d"
  "$OUT/gen_list" "$d/list.txt" "$d/expected.txt" "$SEED" "${@:3}" > "$d/scenario.txt"
  printf 'name=%s\nt_s=%s\n' "$1" "$2" >> "$d/scenario.txt"
  DONE+=("$d")
}

scenario() {  # NAME T_SECONDS GROUP...
  local d=$OUT/$1 which
  new_list "$@"
  for which in "${RUNS[@]}"; do
    run_vetra "$d/list.txt" "$d/$which" "$which" "$2" yes
    python3 "$HERE/report.py" row "$d" "$which"
    python3 "$HERE/report.py" details "$d" "$which" >> "$DETAILS"
  done
}

# S2's list with each proxy given by a name of its own (127.1.0.1 is h1-0-1.bench.test),
# which the name server answers; LOSSY=yes drops 5 % of the queries on the way in.
names_scenario() {  # NAME LOSSY
  local d=$OUT/$1 which lost f
  new_list "$1" 3 "refused=6000@$REFUSED" "work+=2000@$WORK" "hang=1000@$HANG" \
    "nomark=500@$NOMARK" "slow+=500@$SLOW"
  local to_name='{ split($1, a, ":"); split(a[1], o, "."); n = "h" o[2] "-" o[3] "-" o[4] ".bench.test" }'
  awk "$to_name"' { print a[1], n }' "$d/list.txt" | sort -u > "$d/hosts.txt"
  for f in list expected; do
    awk "$to_name"' { print n ":" a[2] }' "$d/$f.txt" > "$d/$f.names"
    mv "$d/$f.names" "$d/$f.txt"
  done
  echo "nameserver $NS_ADDR" > "$d/resolv.conf"
  mount --bind "$d/resolv.conf" /etc/resolv.conf
  for which in "${RUNS[@]}"; do
    rm -rf "$d/$which.ns" && mkdir -p "$d/$which.ns"
    start_nameserver "$d/hosts.txt" "$d/$which.ns"
    [[ $2 == no ]] || lose_queries on
    run_vetra "$d/list.txt" "$d/$which" "$which" 3 yes
    lost=$(lost_queries)
    lose_queries off
    stop_nameserver "$d/$which.ns"
    mv "$d/$which.ns"/* "$d/$which/" && rmdir "$d/$which.ns"
    echo "lost=${lost:-0}" >> "$d/$which/nameserver.txt"
    python3 "$HERE/report.py" row "$d" "$which"
    python3 "$HERE/report.py" details "$d" "$which" >> "$DETAILS"
  done
  umount /etc/resolv.conf
}

reading() {  # distinct malformed lines only: the reading path alone, nothing probed
  local d=$OUT/read which
  new_list read 5 "junk=${BENCH_READ_LINES:-10000000}"
  : > "$d/empty.txt"
  for which in "${RUNS[@]}"; do
    # The same binary on an empty list: the memory that is not the lines'.
    run_vetra "$d/empty.txt" "$d/$which-empty" "$which" 5 no
    run_vetra "$d/list.txt" "$d/$which" "$which" 5 no
    python3 "$HERE/report.py" row "$d" "$which"
    python3 "$HERE/report.py" details "$d" "$which" >> "$DETAILS"
  done
}

colliding() {  # a list built to collide in the repeat table, against an ordinary one
  local n=${BENCH_COLLIDE_LINES:-200000} which k d
  new_list plain 5 "plain=$n"
  new_list collide 5 "collide=$n"
  # In turns, the ordinary list first, so both see the same machine.
  for which in "${RUNS[@]}"; do
    for k in $(seq "${BENCH_COLLIDE_ROUNDS:-5}"); do
      for d in "$OUT/plain" "$OUT/collide"; do
        run_vetra "$d/list.txt" "$d/$which-$k" "$which" 5 no
        python3 "$HERE/report.py" row "$d" "$which-$k"
        python3 "$HERE/report.py" details "$d" "$which-$k" >> "$DETAILS"
      done
    done
  done
}

# The floors: what this machine does for the same work with nothing else on top. Each is
# one thread, held to the CPU of vetra's one-CPU runs, so it compares with those.
floor_refused() {  # socket + connect + epoll + close, to ports where nothing listens
  local d=$OUT/refused
  rm -rf "$d" && mkdir -p "$d"
  DONE+=("$d")
  echo 1 > "$d/cpus.txt"
  cut -d' ' -f1 /proc/loadavg > "$d/load.txt"
  net_counters > "$d/net.before"
  run_bounded "$OUT/runner" 60 "${BENCH_PERIOD_MS:-20}" "$d/trace.txt" "$d/console.txt" -- \
    taskset -c "$ONE_CPU" "$OUT/floor_refused" 100000 "${BENCH_FLOOR_WINDOW:-1000}" 20 "$REFUSED" \
    > "$d/run.txt"
  net_counters > "$d/net.after"
  python3 "$HERE/report.py" refused "$d"
  python3 "$HERE/report.py" details "$d" >> "$DETAILS"
}

limit() {  # connect + absolute-form request + small reply + close, as fast as wrk goes
  floor_refused
  local d=$OUT/limit
  rm -rf "$d" && mkdir -p "$d"
  DONE+=("$d")
  echo 1 > "$d/cpus.txt"
  cat > "$d/judge.lua" <<EOF
wrk.path = "http://$JUDGE/"
wrk.headers["Connection"] = "close"
EOF
  start_fixture "$d"
  cut -d' ' -f1 /proc/loadavg > "$d/load.txt"
  net_counters > "$d/net.before"
  run_bounded "$OUT/runner" 30 "${BENCH_PERIOD_MS:-20}" "$d/trace.txt" "$d/console.txt" -- \
    taskset -c "$ONE_CPU" wrk -t1 -c64 -d3s -s "$d/judge.lua" "http://$JUDGE/" > "$d/run.txt"
  net_counters > "$d/net.after"
  stop_fixture
  python3 "$HERE/report.py" limit "$d" 2000
  python3 "$HERE/report.py" details "$d" >> "$DETAILS"
}

run_one() {
  case $1 in
    S0) scenario S0 5 "work+=100@$WORK" ;;
    S1) scenario S1 5 "work+=2000@$WORK" ;;
    S2) scenario S2 3 "refused=6000@$REFUSED" "work+=2000@$WORK" "hang=1000@$HANG" \
          "nomark=500@$NOMARK" "slow+=500@$SLOW" ;;
    S4) scenario S4 3 "hang=18000@$HANG" "work+=7000@$WORK" ;;
    S5) scenario S5 3 "hang=54000@$HANG" "work+=6000@$WORK" ;;
    S6) scenario S6 3 "refused=95000@$REFUSED" "work+=5000@$WORK" ;;
    S7) scenario S7 5 "junk=1000000" "repeat=200000" "work+=2000@$WORK" ;;
    N1) names_scenario N1 no ;;
    N2) names_scenario N2 yes ;;
    read) reading ;;
    limit) limit ;;
    collide) colliding ;;
    all) for s in S0 S1 S2 S4 S5 S6 S7 N1 N2 read limit collide; do run_one "$s"; done ;;
  esac
}

echo "vetra: $VETRA_BIN; open files: soft $(ulimit -Sn), hard $(ulimit -Hn); $CPUS cpus, one-cpu runs on CPU $ONE_CPU" >&2
DONE=()
python3 "$HERE/report.py" header
for s in "$@"; do run_one "$s"; done
echo
python3 "$HERE/report.py" tables "${DONE[@]}"
echo
cat "$DETAILS"
