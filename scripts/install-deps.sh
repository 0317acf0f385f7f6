#!/usr/bin/env bash
# Installs every Debian package the project needs. Idempotent; run as root.
set -euo pipefail
PKGS=(
  cmake ninja-build g++ clang pkg-config
  libopencv-core-dev libopencv-imgproc-dev libopencv-video-dev libresample1-dev
  libavcodec-dev libavformat-dev libavutil-dev libswresample-dev libswscale-dev
  libopenh264-dev libgif-dev libimagequant-dev libyuv-dev libpng-dev libjpeg62-turbo-dev libpixman-1-dev libxml2-dev
  libegl-dev libgl-dev libosmesa6-dev libegl-mesa0 libgl1-mesa-dri libgbm-dev libx11-dev libxext-dev
  libasound2-dev libgtest-dev libgmock-dev libbenchmark-dev libclang-rt-14-dev
  ffmpeg xvfb xauth x11-utils sox libxml2-utils gifsicle
)
missing=()
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all packages present"
  exit 0
fi
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update
$SUDO apt-get install -y --no-install-recommends "${missing[@]}"
