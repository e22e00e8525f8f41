#!/usr/bin/env bash
# Builds the Debian package of a build directory in a scratch directory and holds it to
# what Debian asks of a package: lintian with no error and no warning, a changelog that
# names the version being packaged, and a README that shows the Depends the package has.
#   check_deb.sh CPACK BUILD_DIR SOURCE_DIR
set -euo pipefail
cpack=$1 build=$2 src=$3
command -v lintian >/dev/null ||
  { echo "lintian is not installed (scripts/install-deps.sh test)"; exit 1; }
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

"$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$out" >"$out/cpack.log" 2>&1 ||
  { cat "$out/cpack.log"; exit 1; }
debs=("$out"/*.deb)
deb=${debs[0]}
echo "lintian ${deb##*/}:"
# Root gets a note on standard error that is no finding.
lintian --fail-on error,warning "$deb" 2> >(grep -v 'running with root privileges' >&2) ||
  { echo "lintian failed"; exit 1; }

version=$(dpkg-deb -f "$deb" Version)
logged=$(dpkg-parsechangelog -l "$src/packaging/changelog" -S Version)
[[ $logged == "$version" ]] ||
  { echo "packaging/changelog: latest entry is $logged, the package is $version"; exit 1; }

depends=$(dpkg-deb -f "$deb" Depends)
named=$(grep -F '$ dpkg-deb -f build/vetra_' "$src/README.md")
[[ $named == "\$ dpkg-deb -f build/${deb##*/} Depends" ]] ||
  { echo "README.md names another package file: $named"; exit 1; }
shown=$(grep -A1 -F '$ dpkg-deb -f build/vetra_' "$src/README.md" | sed -n 2p)
[[ $shown == "$depends" ]] ||
  { printf 'README.md shows Depends: %s\nthe package has:         %s\n' "$shown" "$depends"
    exit 1; }
echo "ok: Depends: $depends"
