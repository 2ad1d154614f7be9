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
  libboost1.81-dev libcli11-dev nlohmann-json3-dev libqrencode-dev libsqlite3-dev sqlite3
  xvfb xdotool x11-utils imagemagick
  curl openssl time socat python3 libnss3-tools
  chromium chromium-driver python3-selenium firefox-esr poppler-utils
  librsvg2-bin scdoc desktop-file-utils appstream lintian man-db file
  nginx wrk iproute2 iperf3 haproxy prometheus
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

# Debian ships ImGui's Vulkan backend only as a source file among libimgui-dev's documentation,
# which minimal images leave out (dpkg's path-exclude for /usr/share/doc). There the file is taken
# from the package of the installed version into build/imgui-backends, where the build looks next.
backend=imgui_impl_vulkan.cpp
if [ ! -f "/usr/share/doc/libimgui-dev/examples/backends/$backend" ]; then
  dest=$(cd "$(dirname "$0")/.." && pwd)/build/imgui-backends
  version=$(dpkg-query -W -f='${Version}' libimgui-dev)
  if [ ! -f "$dest/$backend" ] || [ "$(cat "$dest/version" 2>/dev/null)" != "$version" ]; then
    unpacked=$(mktemp -d)
    trap 'rm -rf "$unpacked"' EXIT
    # apt drops root to its own user for downloads, which cannot write into a private folder.
    sandbox=()
    [ "$(id -u)" -ne 0 ] || sandbox=(-o APT::Sandbox::User=root)
    (cd "$unpacked" && apt-get download -qq "${sandbox[@]}" "libimgui-dev=$version")
    dpkg-deb -x "$unpacked"/libimgui-dev_*.deb "$unpacked/root"
    mkdir -p "$dest"
    cp "$unpacked/root/usr/share/doc/libimgui-dev/examples/backends/$backend" "$dest/"
    echo "$version" >"$dest/version"
  fi
fi
