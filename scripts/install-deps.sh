#!/usr/bin/env bash
# Installs every Debian 12 package needed to build, run and test Brisklane.
# Works as root without sudo, and through sudo otherwise.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git xxd
  libcurl4-openssl-dev libssl-dev ca-certificates
  libimgui-dev libstb0 libstb-dev libfreetype-dev
  libglfw3-dev libvulkan-dev libgl-dev mesa-vulkan-drivers libgl1-mesa-dri
  fonts-inter fonts-dejavu-core
  libgtest-dev libgmock-dev libbenchmark-dev
  libcpp-httplib-dev libcli11-dev nlohmann-json3-dev
  xvfb xdotool x11-utils imagemagick
  curl openssl time python3
  librsvg2-bin scdoc desktop-file-utils appstream lintian man-db file
  clang-14 libclang-rt-14-dev clang-format-14
)

if [ "$(id -u)" -eq 0 ]; then
  as_root=()
else
  as_root=(sudo)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  "${as_root[@]}" apt-get update -qq
  "${as_root[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
