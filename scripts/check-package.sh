#!/usr/bin/env bash
# Checks the Debian package that `cpack -G DEB` made in a build folder: lintian finds no error or
# warning, its control fields and file list are the expected ones, its programs run from a scratch
# root, and apt installs it for real (brisklane-cli and its man page are found) and removes it.
# Usage: bash scripts/check-package.sh <build-dir>
set -euo pipefail

source_dir=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:?usage: check-package.sh <build-dir>}" && pwd)
# shellcheck source=../tests/scripts/script_lib.bash
source "$source_dir/tests/scripts/script_lib.bash"

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
debs=("$build"/brisklane_"$version"_*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || { echo "FAIL: no single brisklane_${version}_*.deb in $build" >&2; exit 1; }
deb=${debs[0]}
begin_work
installed_here=
at_exit '[ -z "$installed_here" ] || "${apt[@]}" remove -y -qq --purge brisklane >/dev/null 2>&1'

echo "-- lintian"
if have_tools lintian; then
  status=0
  lintian --fail-on error,warning --display-info "$deb" >"$work/lintian" 2>&1 || status=$?
  # Root is warned against, not refused; the package is only read.
  grep -v 'running with root privileges' "$work/lintian" || true
  [ "$status" -eq 0 ] || failed "lintian" "errors or warnings above"
  # Only notes, but a program built without Debian's hardening flags has lost them somewhere.
  ! grep -q 'hardening-no-' "$work/lintian" || failed "lintian" "a program is built without hardening (above)"
fi

echo "-- control fields"
field() { dpkg-deb --field "$deb" "$1"; }
[ "$(field Package)" = brisklane ] || failed "control" "Package is '$(field Package)'"
[ "$(field Version)" = "$version" ] || failed "control" "Version is '$(field Version)', the project's is $version"
[ "$(field Section)" = net ] || failed "control" "Section is '$(field Section)', not net"
field Maintainer | grep -qE '^[^<]+ <[^@>]+@[^>]+>$' || failed "control" "Maintainer is '$(field Maintainer)'"
# Depends comes from the programs' libraries: the HTTP library and GLFW must be among them, and the
# QR code library when the server is built, with libpq, which the server loads for a history in
# PostgreSQL where the library scan cannot see it.
libraries=(libc6 libcurl4 libglfw3)
[ ! -x "$build/brisklane-server" ] || libraries+=(libqrencode4 libpq5)
for library in "${libraries[@]}"; do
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
    /usr/share/doc/brisklane/{README.md,copyright,changelog.gz} \
    /usr/lib/systemd/{system,user}/brisklane-record.{service,timer}; do
    while [ "$path" != /usr ]; do
      echo "$path"
      path=$(dirname "$path")
    done
  done
  echo /usr
  if [ -x "$build/brisklane-server" ]; then
    for path in /usr/bin/brisklane-server /usr/share/man/man1/brisklane-server.1.gz \
      /usr/lib/systemd/system/brisklane-server.service /usr/lib/systemd/system /usr/lib/systemd /usr/lib \
      /usr/share/brisklane/prometheus/{brisklane-rules,scrape-example}.yml /usr/share/brisklane/prometheus \
      /usr/share/brisklane; do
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
  [ "$out" = "brisklane-server $version" ] || failed "scratch root" "brisklane-server --version printed '$out'"
  unit=$work/root/usr/lib/systemd/system/brisklane-server.service
  grep -qx 'ExecStart=/usr/bin/brisklane-server' "$unit" \
    || failed "scratch root" "the unit does not start /usr/bin/brisklane-server: $(grep ExecStart "$unit")"
fi

echo "-- cmake --install with a prefix and DESTDIR"
# Everything lands below DESTDIR and the prefix, and the unit names the program where it went.
DESTDIR=$work/stage cmake --install "$build" --prefix /opt/brisklane >/dev/null
outside=$(find "$work/stage" -mindepth 1 -not -path "$work/stage/opt" -not -path "$work/stage/opt/brisklane*")
[ -z "$outside" ] || failed "cmake --install" "files outside the prefix: $outside"
for path in bin/brisklane-cli share/man/man1/brisklane-cli.1.gz share/applications/org.brisklane.Brisklane.desktop \
  share/doc/brisklane/copyright; do
  [ -e "$work/stage/opt/brisklane/$path" ] || failed "cmake --install" "no $path below the prefix"
done
if [ -x "$build/brisklane-server" ]; then
  grep -qx 'ExecStart=/opt/brisklane/bin/brisklane-server' "$work/stage/opt/brisklane/lib/systemd/system/brisklane-server.service" \
    || failed "cmake --install" "the unit does not start /opt/brisklane/bin/brisklane-server"
fi

echo "-- install and remove with apt"
# The check needs root; a developer's run without it says so instead of asking for a password.
as_root=()
[ "$(id -u)" -eq 0 ] || as_root=(sudo -n)
apt=("${as_root[@]}" apt-get -o DPkg::Lock::Timeout=300)
installed() { dpkg-query -W -f='${Status}' brisklane 2>/dev/null | grep -q "ok installed"; }
if [ ${#as_root[@]} -gt 0 ] && ! sudo -n true 2>/dev/null; then
  [ -z "${CI:-}" ] || { echo "FAIL: installing the package needs root" >&2; exit 1; }
  echo "skipping the real installation: needs root or sudo without a password (run make test through sudo)"
  end_checks "package"
  exit 0
fi
# Two checks on one machine would install and remove the same package under each other: one at a
# time. (Another apt holding dpkg's lock is waited for by apt itself.)
exec 9>"${TMPDIR:-/tmp}/brisklane-package-check.lock"
flock -w 900 9 || { echo "FAIL: another package check held its lock for 15 minutes" >&2; exit 1; }
if installed && [ -z "${CI:-}" ]; then
  # A developer's own installed copy is not replaced, and then removed, by a test.
  echo "skipping the real installation: brisklane is installed on this machine already"
else
  export DEBIAN_FRONTEND=noninteractive
  installed_here=yes
  if ! "${apt[@]}" install -y -qq "$deb" >"$work/apt" 2>&1; then
    failed "apt install" "$(cat "$work/apt")"
  else
    out=$(brisklane-cli --version 2>&1) || true
    [ "$out" = "brisklane-cli $version" ] || failed "installed" "brisklane-cli --version printed '$out'"
    [ "$(command -v brisklane-cli)" = /usr/bin/brisklane-cli ] \
      || failed "installed" "brisklane-cli found at '$(command -v brisklane-cli)', not /usr/bin"
    for page in brisklane brisklane-cli; do
      out=$(man -w "$page" 2>&1) || true
      [ "$out" = "/usr/share/man/man1/$page.1.gz" ] || failed "installed" "man -w $page printed '$out'"
    done
  fi
  "${apt[@]}" remove -y -qq --purge brisklane >"$work/apt" 2>&1 || failed "apt remove" "$(cat "$work/apt")"
  installed_here=
  ! installed || failed "apt remove" "still installed"
  [ ! -e /usr/bin/brisklane-cli ] || failed "apt remove" "/usr/bin/brisklane-cli is still there"
fi

end_checks "package"
