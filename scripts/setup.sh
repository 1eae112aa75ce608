#!/usr/bin/env bash
# Installs what the IA32 host build needs from Debian's packages and fetches
# the OpenSSL source that the firmware images' SHA-2 is built from; does
# nothing when everything is already there.
set -euo pipefail

ROOT="$(cd "$(dirname "$0")/.." && pwd)"

PACKAGES=(
  build-essential cmake g++-multilib
  libssl-dev:i386 libgtest-dev:i386 libgmock-dev:i386
  libbenchmark-dev:i386 libpng-dev:i386 zlib1g-dev:i386 liblzma-dev:i386
  nlohmann-json3-dev libcli11-dev
  clang-14 libclang-rt-14-dev lld-14 llvm-14 perl
  unifont
)
# What the tests that take our files into a real PEI core and an independent
# volume parser run (Tests/RealPeiCore); where they cannot be installed those
# tests skip, saying why, and the set-up goes on.
OPTIONAL_PACKAGES=(ovmf-ia32 qemu-system-x86 uefitool-cli)

# shellcheck source=openssl-source.conf
. "$ROOT/scripts/openssl-source.conf"
DEPS="$ROOT/.deps"
TARBALL="$DEPS/$OPENSSL_TARBALL"

SUDO=""
need_root() {
  if [ "$(id -u)" -eq 0 ]; then
    return 0
  fi
  if command -v sudo >/dev/null 2>&1 && sudo -n true 2>/dev/null; then
    SUDO="sudo"
    return 0
  fi
  echo "setup: $1" >&2
  echo "setup: run scripts/setup.sh as root (or with password-less sudo)" >&2
  exit 1
}

install_packages() {
  local missing=() need_arch=0 p
  for p in "${PACKAGES[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
      missing+=("$p")
    fi
  done
  if ! dpkg --print-foreign-architectures | grep -qx i386; then
    need_arch=1
  fi
  if [ "${#missing[@]}" -eq 0 ] && [ "$need_arch" -eq 0 ]; then
    return 0
  fi
  need_root "missing packages: ${missing[*]}"
  echo "setup: installing ${missing[*]}" >&2
  [ "$need_arch" -eq 1 ] && $SUDO dpkg --add-architecture i386
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

install_optional_packages() {
  local missing=() p
  for p in "${OPTIONAL_PACKAGES[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
      missing+=("$p")
    fi
  done
  [ "${#missing[@]}" -eq 0 ] && return 0
  if [ "$(id -u)" -ne 0 ] && ! { command -v sudo >/dev/null 2>&1 && sudo -n true 2>/dev/null; }; then
    echo "setup: not installing ${missing[*]} (no root): the tests that need them skip" >&2
    return 0
  fi
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  echo "setup: installing ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  if ! $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"; then
    $SUDO apt-get update -qq || true
    $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" ||
      echo "setup: ${missing[*]} could not be installed: the tests that need them skip" >&2
  fi
}

tarball_verified() {
  [ -f "$TARBALL" ] && echo "$OPENSSL_TARBALL_SHA256  $TARBALL" | sha256sum -c --status
}

# A deb-src entry for every archive the binary packages come from (deb822
# .sources files and one-line sources.list entries alike), so that apt can
# fetch source packages from the same archive.
add_source_entries() {
  local out=/etc/apt/sources.list.d/pei-deb-src.sources list=/etc/apt/sources.list.d/pei-deb-src.list f
  local tmp
  tmp="$(mktemp)"
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] && [ "$f" != "$out" ] || continue
    sed -E 's/^Types:[[:space:]]+deb[[:space:]]*$/Types: deb-src/' "$f" >>"$tmp"
    echo >>"$tmp"
  done
  if [ -s "$tmp" ]; then
    $SUDO install -m 0644 "$tmp" "$out"
  fi
  : >"$tmp"
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] && [ "$f" != "$list" ] || continue
    sed -nE 's/^deb([[:space:]])/deb-src\1/p' "$f" >>"$tmp"
  done
  if [ -s "$tmp" ]; then
    $SUDO install -m 0644 "$tmp" "$list"
  fi
  rm -f "$tmp"
}

fetch_openssl_source() {
  if tarball_verified; then
    return 0
  fi
  need_root "the OpenSSL source package is not fetched yet ($OPENSSL_TARBALL)"
  mkdir -p "$DEPS"
  rm -f "$TARBALL"
  if ! apt-cache showsrc openssl 2>/dev/null | grep -qxF "Version: $OPENSSL_DEBIAN_VERSION"; then
    echo "setup: adding deb-src entries and reading the source index" >&2
    add_source_entries
    $SUDO apt-get update -qq
  fi
  echo "setup: fetching the source package openssl $OPENSSL_DEBIAN_VERSION" >&2
  # Only the upstream tarball is used: a failure to fetch the package's other
  # files (its .dsc, Debian's patches) does not matter when the tarball came.
  local log="$DEPS/apt-get-source.log"
  (cd "$DEPS" && apt-get source --download-only -qq "openssl=$OPENSSL_DEBIAN_VERSION") >"$log" 2>&1 || true
  if ! tarball_verified; then
    cat "$log" >&2
    echo "setup: $OPENSSL_TARBALL does not have the pinned SHA-256; refused" >&2
    rm -f "$TARBALL"
    exit 1
  fi
}

install_packages
install_optional_packages
fetch_openssl_source
