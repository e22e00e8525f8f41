#!/usr/bin/env bash
# ./vetra skips the package check and the build only while nothing they read changed.
# Runs the real launcher in a scratch checkout whose package check and cmake are
# stand-ins that log their calls, and whose dpkg database is a scratch file.
#   stamp_test.sh LAUNCHER
set -euo pipefail
launcher=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
mkdir -p "$dir/tree/scripts" "$dir/tree/proxy" "$dir/tree/packaging" "$dir/bin" "$dir/dpkg"
cp "$launcher" "$dir/tree/vetra"
echo 'project(vetra)' >"$dir/tree/CMakeLists.txt"
echo 'int main() {}' >"$dir/tree/proxy/main.cc"
echo 'Package: libcurl4' >"$dir/dpkg/status"
cat >"$dir/tree/scripts/install-deps.sh" <<'STUB'
#!/bin/sh
echo deps >>"$CALLS"
STUB
# cmake: configuring makes the cache, building makes a program that says it ran.
cat >"$dir/bin/cmake" <<'STUB'
#!/bin/sh
echo "cmake $1" >>"$CALLS"
if [ "$1" = --build ]; then
  [ -z "$EDIT_DURING_BUILD" ] || echo "// edited" >>"$EDIT_DURING_BUILD"
  printf '#!/bin/sh\necho ran "$@"\n' >"$2/vetra" && chmod +x "$2/vetra"
else
  mkdir -p "$4" && echo cache >"$4/CMakeCache.txt"
fi
STUB
chmod +x "$dir/tree/vetra" "$dir/tree/scripts/install-deps.sh" "$dir/bin/cmake"
export CALLS=$dir/calls PATH=$dir/bin:$PATH DPKG_ADMINDIR=$dir/dpkg

failures=0
from=. launch=./vetra
# Runs the launcher after CHANGE and expects SETUP (what it called before the program).
expect() {  # NAME SETUP CHANGE...
  local name=$1 setup=$2 out
  shift 2
  "$@"
  : >"$CALLS"
  out=$(cd "$dir/tree/$from" && "$launch" a b 2>/dev/null) || out="exit status $?"
  local got
  got=$(tr '\n' ' ' <"$CALLS")
  if [[ $out != "ran a b" || ${got% } != "$setup" ]]; then
    echo "FAIL $name: setup '${got% }', wanted '$setup'; output '$out'"
    failures=$((failures + 1))
  fi
}
rebuild='deps cmake -S cmake --build'
expect "first run" "$rebuild" true
expect "nothing changed" "" true
from=proxy launch=$dir/tree/vetra
expect "same again, by another path" "" true
from=. launch=./vetra
expect "a source touched" "$rebuild" touch "$dir/tree/proxy/main.cc"
expect "after it" "" true
expect "a source added" "$rebuild" touch "$dir/tree/proxy/new.h"
expect "a source removed" "$rebuild" rm "$dir/tree/proxy/new.h"
expect "CMakeLists edited" "$rebuild" sh -c 'echo "# x" >>"$1"' sh "$dir/tree/CMakeLists.txt"
# The stand-in build edits a source, as a user might while a long build runs.
export EDIT_DURING_BUILD=$dir/tree/proxy/main.cc
expect "a source touched" "$rebuild" touch "$dir/tree/proxy/main.cc"
unset EDIT_DURING_BUILD
expect "a source edited while that build ran" "$rebuild" true
expect "the package list edited" "$rebuild" touch "$dir/tree/scripts/install-deps.sh"
expect "a package removed" "$rebuild" sh -c 'echo >"$1"' sh "$dir/dpkg/status"
expect "the program deleted" "$rebuild" rm "$dir/tree/build/vetra"
expect "the cache changed" "$rebuild" touch "$dir/tree/build/CMakeCache.txt"
expect "the stamp deleted" "$rebuild" rm "$dir/tree/build/.vetra-stamp"
expect "settled" "" true
# A failed setup leaves no stamp behind: the next run tries again.
touch "$dir/tree/proxy/main.cc"
chmod -x "$dir/tree/scripts/install-deps.sh"
if (cd "$dir/tree" && ./vetra a b >/dev/null 2>&1); then
  echo "FAIL: the failed setup was not reported"
  failures=$((failures + 1))
fi
chmod +x "$dir/tree/scripts/install-deps.sh"
expect "after a failed setup" "$rebuild" true
[[ $failures == 0 ]] && echo "ok"
exit $((failures > 0))
