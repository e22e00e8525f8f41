#!/usr/bin/env bash
# Installs what is missing, builds everything with the loopback test hosts and runs
# every test (unit tables, then the real binary against local servers); then the same
# suite again built with AddressSanitizer and UBSan, once more with ThreadSanitizer (the
# loop threads, the printer, the reader), and short fuzz runs of the parsers.
# VETRA_SANITIZERS=0 skips those three stages for a quick local run.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
scripts/install-deps.sh test
jobs=$(nproc)
# Each end-to-end test process takes a network namespace of its own (see
# tests/fixtures/private_network.h), in every ctest stage below. Where none can be made
# they share the machine's loopback, one test process at a time: said here once.
if ! unshare -n true 2>/dev/null && ! unshare -Un true 2>/dev/null; then
  echo "note: no network namespace can be made here; the end-to-end tests use the" \
    "machine's loopback, one at a time" >&2
fi
cmake -S . -B build-test -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=ON >/dev/null
cmake --build build-test -j"$jobs"
(cd build-test && ctest --output-on-failure -j"$jobs" "$@")

[[ ${VETRA_SANITIZERS:-1} == 0 ]] && exit 0
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=ON \
  -DVETRA_SANITIZE=ON >/dev/null
cmake --build build-asan -j"$jobs"
# The environment reaches the program the end-to-end tests start, so a report there
# fails its test through the exit status.
(cd build-asan &&
  ASAN_OPTIONS=detect_leaks=1:check_initialization_order=1:detect_stack_use_after_return=1 \
  UBSAN_OPTIONS=print_stacktrace=1 ctest --output-on-failure -j"$jobs" "$@")
cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=ON \
  -DVETRA_TSAN=ON >/dev/null
cmake --build build-tsan -j"$jobs"
# A race report ends the program with a status of its own, which fails its test.
(cd build-tsan &&
  TSAN_OPTIONS=halt_on_error=1:exitcode=66:second_deadlock_stack=1 \
  ctest --output-on-failure -j"$jobs" "$@")
scripts/fuzz.sh
