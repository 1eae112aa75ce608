#!/usr/bin/env bash
# Installs what the IA32 host build needs from Debian's packages, and nothing
# when everything is already there.
set -euo pipefail

PACKAGES=(
  build-essential cmake g++-multilib
  libssl-dev:i386 libgtest-dev:i386 libgmock-dev:i386
  libbenchmark-dev:i386 libpng-dev:i386 zlib1g-dev:i386
  nlohmann-json3-dev libcli11-dev
  clang-14 libclang-rt-14-dev
  unifont
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
need_arch=0
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  need_arch=1
fi

if [ "${#missing[@]}" -eq 0 ] && [ "$need_arch" -eq 0 ]; then
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  SUDO=""
  if command -v sudo >/dev/null 2>&1 && sudo -n true 2>/dev/null; then
    SUDO="sudo"
  else
    echo "setup: missing packages: ${missing[*]}" >&2
    echo "setup: run as root:" >&2
    [ "$need_arch" -eq 1 ] && echo "  dpkg --add-architecture i386" >&2
    echo "  apt-get update && apt-get install -y ${missing[*]}" >&2
    exit 1
  fi
else
  SUDO=""
fi

echo "setup: installing ${missing[*]}" >&2
[ "$need_arch" -eq 1 ] && $SUDO dpkg --add-architecture i386
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
