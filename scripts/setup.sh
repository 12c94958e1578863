#!/usr/bin/env bash
# Installs everything the build and the tests need from Debian packages (i386 multiarch).
# Safe to run any number of times: it only installs what is missing.
set -euo pipefail

packages=(
  g++-multilib cmake ninja-build pkg-config
  libjpeg62-turbo-dev:i386 libgtest-dev:i386 libgmock-dev:i386 libpng-dev:i386 libfreetype-dev:i386
  libc6-dbg:i386 libjpeg-turbo-progs ffmpeg imagemagick fonts-liberation2
  clang libclang-rt-14-dev
  libx11-dev:i386 xvfb xdotool
)

# Runs a command as root: directly when we are root, else through sudo.
as_root() {
  if [ "$(id -u)" -eq 0 ]; then
    "$@"
  elif command -v sudo >/dev/null; then
    sudo "$@"
  else
    echo "setup: '$*' needs root: run this script as root or install sudo" >&2
    exit 1
  fi
}

foreign=$(dpkg --print-foreign-architectures)
if ! grep -qx i386 <<<"$foreign"; then
  as_root dpkg --add-architecture i386
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  as_root apt-get update -q
  as_root apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
