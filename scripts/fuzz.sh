#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (build-fuzz) and runs each for a while on a
# scratch copy of its committed corpus, so the committed seeds never grow by accident.
# Usage: fuzz.sh [SECONDS_PER_TARGET [TARGET...]]   (default 12 s, every target)
# Fails on the first crash, leak, sanitizer report or broken invariant; the input that
# did it is kept in build-fuzz/crashes/ and shown as hex.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

seconds=${1:-12}
shift || true
targets=("$@")
[[ ${#targets[@]} -gt 0 ]] || targets=(duration address proxy_url lines line_set ads reader reader_vs_curl)

# Longest input worth trying per target: a line, a URL, a list around the 64 KiB line
# limit, a feed body deep enough to nest thousands of levels, an answer with a header line
# past the reader's 100,000-byte bound or whose gzip body inflates past the 1 MiB cap.
declare -A max_len=([duration]=64 [address]=256 [proxy_url]=512 [lines]=140000 [line_set]=16384 [ads]=16384
                    [reader]=110000 [reader_vs_curl]=110000)
# The line limit is 64 KiB: start the lines target at full length at once instead of
# letting libFuzzer grow the length over minutes. The answer targets get the words of
# HTTP answers.
declare -A extra=([lines]=-len_control=0 [reader]=-dict=fuzz/reader_vs_curl.dict
                  [reader_vs_curl]=-dict=fuzz/reader_vs_curl.dict)
for t in "${targets[@]}"; do
  [[ -n ${max_len[$t]:-} ]] || { echo "unknown fuzz target: $t" >&2; exit 2; }
done

CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVETRA_FUZZ=ON -DBUILD_TESTING=OFF >/dev/null
cmake --build build-fuzz -j"$(nproc)" --target "${targets[@]/%/_fuzz}"

crashes=build-fuzz/crashes
mkdir -p "$crashes"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}
passed=0
for t in "${targets[@]}"; do
  rm -f "$crashes/$t-"*
  work=$(mktemp -d)
  cp -r "fuzz/corpus/$t/." "$work/"
  echo "== fuzz $t: ${seconds}s" >&2
  status=0
  build-fuzz/fuzz/"${t}_fuzz" "$work" -max_total_time="$seconds" -max_len="${max_len[$t]}" \
    -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 ${extra[$t]:-} \
    -artifact_prefix="$crashes/$t-" >"$crashes/$t.log" 2>&1 || status=$?
  grep -E '^(stat::number_of_executed_units|stat::peak_rss_mb|#[0-9]+ +DONE)' \
    "$crashes/$t.log" >&2 || true
  rm -rf "$work"
  if [[ $status -ne 0 ]]; then
    tail -n 60 "$crashes/$t.log" >&2
    for f in "$crashes/$t-"*; do
      [[ -f $f ]] || continue
      echo "-- $f" >&2
      head -c 4096 "$f" | od -A d -t x1z | head -n 64 >&2
    done
    echo "fuzz target $t failed (exit $status); log in $crashes/$t.log" >&2
    echo "fuzz: $passed passed, 1 failed"
    exit 1
  fi
  passed=$((passed + 1))
done
echo "fuzz: $passed passed, 0 failed"
