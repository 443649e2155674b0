#!/usr/bin/env bash
# Installs the Debian 12 packages a task needs, and nothing else:
#   install-deps.sh build    building and running the server (configuring the tree
#                            declares its unit tests, so gtest comes with it)
#   install-deps.sh [all]    that, and what the whole test suite uses besides
#   install-deps.sh PKG...   those packages (bench/install-deps.sh and lint.sh use this)
# Idempotent: it asks dpkg what is missing, runs apt-get update at most once, and
# only when something has to be installed.
set -euo pipefail

build=(
  cmake ninja-build g++ pkg-config
  libnghttp2-dev libprotobuf-dev protobuf-compiler libasio-dev
  libgtest-dev libgmock-dev
)
tests=(
  # real gRPC clients used as peers in the interop tests
  libgrpc++-dev protobuf-compiler-grpc python3-grpcio
  # h2load and nghttp, which the README's raw HTTP/2 example runs (examples/shell)
  nghttp2-client
  # libFuzzer builds of the fuzz targets (scripts/fuzz.sh)
  clang-14 libclang-rt-14-dev
  # package and deployment checks (test/package): cpack's DEB Depends, systemd-analyze
  # (only the offline tool is used; nothing is started), manifest parsing, syscall tracing
  dpkg-dev file systemd python3-yaml strace
  # the package's own checks: lintian, its man pages rendered, the container image built with
  # podman on a Debian 12 base that mmdebstrap makes (runc: crun refuses hybrid cgroups)
  lintian man-db podman runc mmdebstrap
  # the L7 proxies that test/proxy runs in front of two replicas, each as its own process
  # on loopback ports (a service the packages may start is not used)
  nginx haproxy
)

case "${1:-all}" in
  build) packages=("${build[@]}") ;;
  all) packages=("${build[@]}" "${tests[@]}") ;;
  *) packages=("$@") ;;
esac

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null || true)
  [ "$status" = installed ] || missing+=("$p")
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi

echo "installing: ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
