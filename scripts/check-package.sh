#!/usr/bin/env bash
# Checks the Debian package that `cpack -G DEB` made in a build folder: lintian finds no error or
# warning, its control fields and file list are the expected ones, its programs run from a scratch
# root, and apt installs it for real (brisklane-cli and its man page are found) and removes it.
# Usage: bash scripts/check-package.sh <build-dir>
set -euo pipefail

source_dir=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:?usage: check-package.sh <build-dir>}" && pwd)
# shellcheck source=../tests/scripts/package_lib.bash
source "$source_dir/tests/scripts/package_lib.bash"

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
debs=("$build"/brisklane_"$version"_*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || { echo "FAIL: no single brisklane_${version}_*.deb in $build" >&2; exit 1; }
deb=${debs[0]}
work=$(mktemp -d)
installed_here=
cleanup() {
  [ -z "$installed_here" ] || "${as_root[@]}" apt-get remove -y -qq --purge brisklane >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

echo "-- lintian"
if have_tools lintian; then
  status=0
  lintian --fail-on error,warning --display-info "$deb" >"$work/lintian" 2>&1 || status=$?
  # Root is warned against, not refused; the package is only read.
  grep -v 'running with root privileges' "$work/lintian" || true
  [ "$status" -eq 0 ] || failed "lintian" "errors or warnings above"
fi

echo "-- control fields"
field() { dpkg-deb --field "$deb" "$1"; }
[ "$(field Package)" = brisklane ] || failed "control" "Package is '$(field Package)'"
[ "$(field Version)" = "$version" ] || failed "control" "Version is '$(field Version)', the project's is $version"
[ "$(field Section)" = net ] || failed "control" "Section is '$(field Section)', not net"
field Maintainer | grep -qE '^[^<]+ <[^@>]+@[^>]+>$' || failed "control" "Maintainer is '$(field Maintainer)'"
# Depends comes from the programs' libraries: the HTTP library and GLFW must be among them.
for library in libc6 libcurl4 libglfw3; do
  field Depends | grep -qE "(^|, )$library( |,|$)" || failed "control" "Depends lacks $library: $(field Depends)"
done

echo "-- files"
dpkg-deb --fsys-tarfile "$deb" | tar -t | sed 's|^\./|/|; s|/$||' | grep -vE '^/?$' | sort >"$work/files"
{
  # Every folder that holds a file is in the package too.
  for path in \
    /usr/bin/brisklane /usr/bin/brisklane-cli \
    /usr/share/applications/org.brisklane.Brisklane.desktop \
    /usr/share/metainfo/org.brisklane.Brisklane.metainfo.xml \
    /usr/share/icons/hicolor/scalable/apps/org.brisklane.Brisklane.svg \
    /usr/share/icons/hicolor/{16x16,24x24,32x32,48x48,64x64,128x128,256x256}/apps/org.brisklane.Brisklane.png \
    /usr/share/man/man1/brisklane.1.gz /usr/share/man/man1/brisklane-cli.1.gz \
    /usr/share/doc/brisklane/{README.md,copyright,changelog.gz}; do
    while [ "$path" != /usr ]; do
      echo "$path"
      path=$(dirname "$path")
    done
  done
  echo /usr
  if [ -x "$build/brisklane-server" ]; then
    for path in /usr/bin/brisklane-server /usr/share/man/man1/brisklane-server.1.gz \
      /usr/lib/systemd/system/brisklane-server.service /usr/lib/systemd/system /usr/lib/systemd /usr/lib; do
      echo "$path"
    done
  fi
} | sort -u >"$work/expected"
if ! diff -u "$work/expected" "$work/files" >"$work/files.diff"; then
  failed "files" "the package's files differ from the expected list (- expected, + in the package):
$(tail -n +3 "$work/files.diff" | grep -E '^[-+]')"
fi

echo "-- programs from a scratch root"
dpkg-deb -x "$deb" "$work/root"
out=$("$work/root/usr/bin/brisklane-cli" --version 2>&1) || true
[ "$out" = "brisklane-cli $version" ] || failed "scratch root" "brisklane-cli --version printed '$out'"
if [ -x "$work/root/usr/bin/brisklane-server" ]; then
  out=$("$work/root/usr/bin/brisklane-server" --version 2>&1) || true
  grep -qF "$version" <<<"$out" || failed "scratch root" "brisklane-server --version printed '$out'"
fi

echo "-- install and remove with apt"
as_root=()
if [ "$(id -u)" -ne 0 ]; then
  as_root=(sudo -n)
fi
if [ ${#as_root[@]} -gt 0 ] && ! sudo -n true 2>/dev/null; then
  # Installing needs root; a developer's run without it says so instead of asking for a password.
  [ -z "${CI:-}" ] || { echo "FAIL: installing the package needs root" >&2; exit 1; }
  echo "skipping the real installation: needs root or sudo without a password (run make test through sudo)"
elif dpkg-query -W -f='${Status}' brisklane 2>/dev/null | grep -q "ok installed" && [ -z "${CI:-}" ]; then
  # A developer's own installed copy is not replaced and then removed by a test.
  echo "skipping the real installation: brisklane is installed on this machine already"
else
  export DEBIAN_FRONTEND=noninteractive
  installed_here=yes
  if ! "${as_root[@]}" apt-get install -y -qq "$deb" >"$work/apt" 2>&1; then
    failed "apt install" "$(cat "$work/apt")"
  else
    out=$(brisklane-cli --version 2>&1) || true
    [ "$out" = "brisklane-cli $version" ] || failed "installed" "brisklane-cli --version printed '$out'"
    [ "$(command -v brisklane-cli)" = /usr/bin/brisklane-cli ] \
      || failed "installed" "brisklane-cli found at '$(command -v brisklane-cli)', not /usr/bin"
    out=$(man -w brisklane-cli 2>&1) || true
    [ "$out" = /usr/share/man/man1/brisklane-cli.1.gz ] || failed "installed" "man -w brisklane-cli printed '$out'"
  fi
  "${as_root[@]}" apt-get remove -y -qq --purge brisklane >"$work/apt" 2>&1 || failed "apt remove" "$(cat "$work/apt")"
  installed_here=
  ! dpkg-query -W -f='${Status}' brisklane 2>/dev/null | grep -q "ok installed" || failed "apt remove" "still installed"
  [ ! -e /usr/bin/brisklane-cli ] || failed "apt remove" "/usr/bin/brisklane-cli is still there"
fi

finish "package"
