#!/usr/bin/env bash
# Installs the Debian 12 packages that building, testing and the 32-bit build
# need, but only those that are missing. Runs apt as root directly, otherwise
# through sudo, and prints every command it runs.
set -euo pipefail

NATIVE=(
  build-essential cmake pkg-config g++-multilib clang libclang-rt-14-dev
  libboost-system-dev libboost-filesystem-dev
  libtinyxml-dev libgoogle-perftools-dev libwxgtk3.2-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  libspdlog-dev faketime util-linux procps libcap2-bin acl
  python3 git clang-format
)
I386=(
  libc6-dev:i386 libstdc++-12-dev:i386
  libboost-system-dev:i386 libboost-filesystem-dev:i386
  libtinyxml-dev:i386 libgoogle-perftools-dev:i386 libwxgtk3.2-dev:i386
  libgtest-dev:i386 libgmock-dev:i386 libbenchmark-dev:i386 libfaketime:i386
)

run() { echo "+ $*"; "$@"; }
as_root() { if [ "$(id -u)" -eq 0 ]; then run "$@"; else run sudo "$@"; fi; }

missing=()
for p in "${NATIVE[@]}" "${I386[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && { echo "all build dependencies are installed"; exit 0; }

if ! dpkg --print-foreign-architectures | grep -qx i386; then
  as_root dpkg --add-architecture i386
fi
as_root apt-get update -q
as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
