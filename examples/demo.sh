#!/usr/bin/env bash
# vetra end to end, offline: a build whose judge page and ad feed live on this machine,
# a few real proxies (tinyproxy, squid), a few broken ones, and one run over a list that
# also holds repeats and malformed lines. Everything stays on 127.0.0.1, and everything
# the demo starts is stopped when it ends, also on Ctrl-C.
#
# usage: examples/demo.sh
# Environment: DEMO_JUDGE_PORT (48801) and DEMO_AD_PORT (48802) move the two services;
# DEMO_LIMIT (2s) is the time limit of the run.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
fixtures=$top/tests/fixtures
judge_port=${DEMO_JUDGE_PORT:-48801}
ad_port=${DEMO_AD_PORT:-48802}
limit=${DEMO_LIMIT:-2s}
build=$top/build-demo
python=python3
[[ -x /usr/bin/python3 ]] && python=/usr/bin/python3

say() { printf '\033[1m== %s\033[0m\n' "$*" >&2; }

pids=()
work=
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  [[ -n $work ]] && rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Starts a helper in the background whose first line on stdout is its port, and waits
# for that line; the port is left in $port. (Not in a $(...) subshell: the pid must
# reach the list that the clean-up reads.)
port=
start_with_port() {  # NAME COMMAND...
  local name=$1 out
  shift
  out=$work/$name.port
  "$@" > "$out" 2> "$work/$name.err" &
  pids+=($!)
  for _ in $(seq 150); do
    if grep -q . "$out" 2>/dev/null; then port=$(head -n 1 "$out"); return 0; fi
    kill -0 "${pids[-1]}" 2>/dev/null || break
    sleep 0.1
  done
  echo "demo: $name did not start: $(tail -n 3 "$work/$name.err")" >&2
  exit 1
}

# Starts a proxy that prints nothing, and waits until its port accepts connections.
start_on_port() {  # NAME PORT COMMAND...
  local name=$1 port=$2
  shift 2
  "$@" > "$work/$name.out" 2>&1 &
  pids+=($!)
  for _ in $(seq 150); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then return 0; fi
    kill -0 "${pids[-1]}" 2>/dev/null || break
    sleep 0.1
  done
  return 1
}

free_port() {
  "$python" -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

say "installing what is missing"
"$top/scripts/install-deps.sh" test

say "building vetra with judge 127.0.0.1:$judge_port and ad feed 127.0.0.1:$ad_port in $build"
mkdir -p "$build"
{ cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
    -DVETRA_JUDGE_HOST="127.0.0.1:$judge_port" -DVETRA_AD_HOST="127.0.0.1:$ad_port" &&
  cmake --build "$build" -j"$(nproc)" --target vetra; } > "$build/demo-build.log" 2>&1 ||
  { cat "$build/demo-build.log" >&2; echo "demo: build failed" >&2; exit 1; }

work=$(mktemp -d /tmp/vetra-demo-XXXXXX)
chmod 755 "$work"  # squid drops root for its own user and must reach its files here

say "starting the judge page, the ad feed and the proxies"
start_with_port judge "$python" "$fixtures/judge.py" "$judge_port"
mkdir "$work/ca"
"$fixtures/make_ca.sh" "$work/ca"
cat > "$work/ads.json" <<'EOF'
[{"id": 1, "message": "Served by the demo's own ad feed over HTTPS, signed by a throwaway CA"},
 {"id": 2, "message": "Working proxies are in working.txt"}]
EOF
start_with_port ads "$python" "$fixtures/ad_service.py" "$work/ca/server.pem" \
  "$work/ca/server.key" --port "$ad_port" --body-file "$work/ads.json"

list=() notes=()
add() { list+=("$1"); notes+=("$2"); }

tiny=$(free_port)
cat > "$work/tinyproxy.conf" <<EOF
Port $tiny
Listen 127.0.0.1
Allow 127.0.0.1
Timeout 30
LogLevel Error
LogFile "$work/tinyproxy.log"
EOF
if start_on_port tinyproxy "$tiny" tinyproxy -d -c "$work/tinyproxy.conf"; then
  add "127.0.0.1:$tiny" "tinyproxy"
else
  echo "demo: tinyproxy did not start, going on without it" >&2
fi

squid_port=$(free_port)
mkdir -m 777 "$work/squid"
cat > "$work/squid/squid.conf" <<EOF
http_port 127.0.0.1:$squid_port
acl loopback src 127.0.0.1/32
http_access allow loopback
http_access deny all
cache deny all
cache_mem 8 MB
pid_filename $work/squid/squid.pid
access_log none
cache_log $work/squid/cache.log
cache_store_log none
coredump_dir $work/squid
pinger_enable off
shutdown_lifetime 0 seconds
dns_nameservers 127.0.0.1
visible_hostname vetra-demo
EOF
if start_on_port squid "$squid_port" squid -N -f "$work/squid/squid.conf"; then
  add "127.0.0.1:$squid_port" "squid"
else
  echo "demo: squid did not start, going on without it" >&2
fi

# The broken ones: nothing listening, a proxy that never answers, one that answers
# with some other page, one that wants a password.
add "127.0.0.1:$(free_port)" "nothing listens there"
for mode in silent nomarker status407; do
  start_with_port "stub-$mode" "$python" "$fixtures/stub_proxy.py" "$mode" "$work/stub-$mode.log"
  case $mode in
    silent) add "127.0.0.1:$port" "takes the request, never answers" ;;
    nomarker) add "127.0.0.1:$port" "answers 200 with some other page" ;;
    status407) add "127.0.0.1:$port" "answers 407, wants a password" ;;
  esac
done
add "${list[0]}" "a repeat: not tested again"
add "${list[0]}" "a repeat"
add "proxies from Tuesday" "not host:port"
add "127.0.0.1" "no port"
add "127.0.0.1:http" "port not a number"
add "" "an empty line"

cd "$work"
printf '%s\n' "${list[@]}" > proxies.txt

say "proxies.txt"
for i in "${!list[@]}"; do printf '%-22s  \033[2m# %s\033[0m\n' "${list[i]}" "${notes[i]}"; done
say "vetra proxies.txt working.txt $limit"
env -u HTTPS_PROXY -u https_proxy -u HTTP_PROXY -u http_proxy \
  SSL_CERT_FILE="$work/ca/ca.pem" "$build/vetra" proxies.txt working.txt "$limit"
say "working.txt"
cat working.txt
