#!/usr/bin/env bash
# Installs every Debian 12 package Tarnwatch needs to build, run and test.
# Idempotent: asks dpkg first and only runs apt-get for what is missing.
set -euo pipefail

packages=(
  # toolchain
  build-essential cmake ninja-build pkg-config ccache git clang-format
  # window and GUI
  libimgui-dev libglfw3-dev libgl-dev libstb-dev fonts-wqy-zenhei fonts-font-awesome xdg-utils
  # storage, JSON, logging, queues, allocator
  libsqlite3-dev libsqlitecpp-dev sqlite3 nlohmann-json3-dev libspdlog-dev libfmt-dev
  libconcurrentqueue-dev libreaderwriterqueue-dev libmimalloc-dev
  # astrometry
  libastrometry-dev astrometry.net astrometry-data-tycho2-10-19 astrometry-data-tycho2-10-19-littleendian
  libcfitsio-dev libeigen3-dev libceres-dev
  # images, compression, crypto
  libzstd-dev zlib1g-dev libyuv-dev libpng-dev libturbojpeg0-dev libjpeg-dev libssl-dev
  # media
  libavformat-dev libavcodec-dev libavutil-dev libswscale-dev libv4l-dev ffmpeg
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
  xvfb xauth libgl1-mesa-dri mesa-utils x11-apps imagemagick
)

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done

if [[ ${#missing[@]} -eq 0 ]]; then
  exit 0
fi

echo "Installing: ${missing[*]}"
sudo_cmd=()
if [[ $(id -u) -ne 0 ]]; then
  sudo_cmd=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -q
"${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
