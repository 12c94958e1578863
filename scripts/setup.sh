#!/usr/bin/env bash
# Installs everything the build and the tests need from Debian packages (i386 multiarch).
# Safe to run any number of times: it only installs what is missing.
set -euo pipefail

packages=(
  g++-multilib cmake ninja-build pkg-config
  libjpeg62-turbo-dev:i386 libgtest-dev:i386 libgmock-dev:i386 libpng-dev:i386 libfreetype-dev:i386
  libc6-dbg:i386 libjpeg-turbo-progs ffmpeg imagemagick
)

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi

if ! dpkg --print-foreign-architectures | grep -qx i386; then
  "${sudo_cmd[@]}" dpkg --add-architecture i386
  need_update=1
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -q
  "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
