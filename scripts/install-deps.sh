#!/usr/bin/env bash
# Installs the Debian packages vetra needs that are missing, with apt-get (through
# sudo when not root). Usage: install-deps.sh run|test|bench|package|parallel
set -euo pipefail

# node-llhttp: llhttp's C sources, compiled into the build (not needed at run time).
# libc-ares-dev: resolves the proxies' host names on the loops.
run_pkgs=(g++ make cmake pkg-config libcurl4-openssl-dev nlohmann-json3-dev zlib1g-dev node-llhttp
          libc-ares-dev ca-certificates)
test_pkgs=("${run_pkgs[@]}" libgtest-dev python3 openssl tinyproxy squid tmux groff-base time
           clang libclang-rt-14-dev llvm  # clang + libFuzzer runtime + symbolizer: scripts/fuzz.sh
           parallel openssh-client  # scripts/vetra-parallel and its tests
           dpkg-dev lintian  # the Debian package is built and checked
           dnsmasq-base)  # the name server of the host-name tests
bench_pkgs=("${run_pkgs[@]}" gcc python3 wrk iproute2 util-linux time dnsmasq-base nftables)
parallel_pkgs=(parallel openssh-client)  # scripts/vetra-parallel, on the machine that runs it
package_pkgs=("${run_pkgs[@]}" dpkg-dev)  # cpack -G DEB reads the library dependencies with it

case "${1:-run}" in
  run) want=("${run_pkgs[@]}") ;;
  test) want=("${test_pkgs[@]}") ;;
  bench) want=("${bench_pkgs[@]}") ;;
  package) want=("${package_pkgs[@]}") ;;
  parallel) want=("${parallel_pkgs[@]}") ;;
  *) echo "usage: $0 run|test|bench|package|parallel" >&2; exit 2 ;;
esac

missing=()
for p in "${want[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ $status == "install ok installed" ]] || missing+=("$p")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

echo "installing: ${missing[*]}" >&2
sudo=()
if [[ $(id -u) -ne 0 ]]; then
  command -v sudo >/dev/null || { echo "need root or sudo to install: ${missing[*]}" >&2; exit 1; }
  sudo=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq >&2
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
