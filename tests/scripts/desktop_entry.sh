#!/usr/bin/env bash
# The menu entry and the AppStream metainfo pass their validators, name each other, the program
# and the icon; the icon is rendered at every size, each PNG as large as its folder says.
# Usage: bash desktop_entry.sh <build-dir>
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../.." && pwd)
build=$(cd "${1:?usage: desktop_entry.sh <build-dir>}" && pwd)
# shellcheck source=script_lib.bash
source "$here/script_lib.bash"

id=org.brisklane.Brisklane
desktop=$source_dir/data/$id.desktop
metainfo=$source_dir/data/$id.metainfo.xml

if have_tools desktop-file-validate appstreamcli; then
  # Hints are advice (Network and Utility are both main categories, as intended); errors and
  # warnings are not.
  report=$(desktop-file-validate "$desktop" 2>&1 || echo "desktop-file-validate failed")
  if grep -vE ': hint: ' <<<"$report" | grep -q .; then
    failed "desktop entry" "$report"
  fi
  report=$(appstreamcli validate --no-net "$metainfo" 2>&1) || failed "metainfo" "$report"
fi

key() { sed -n "s/^$1=//p" "$desktop"; }
[ "$(key Exec)" = brisklane ] || failed "desktop entry" "Exec is '$(key Exec)', not brisklane"
[ "$(key Icon)" = "$id" ] || failed "desktop entry" "Icon is '$(key Icon)', not $id"
grep -qF "<id>$id</id>" "$metainfo" || failed "metainfo" "its id is not $id"
grep -qF "<launchable type=\"desktop-id\">$id.desktop</launchable>" "$metainfo" \
  || failed "metainfo" "it does not launch $id.desktop"

if have_tools file; then
  for size in 16 24 32 48 64 128 256; do
    png=$build/icons/hicolor/${size}x${size}/apps/$id.png
    if [ ! -s "$png" ]; then
      failed "icon $size" "$png was not rendered"
    elif ! file "$png" | grep -qF "PNG image data, $size x $size, 8-bit/color RGBA"; then
      failed "icon $size" "$(file "$png")"
    fi
  done
fi

end_checks "desktop entry"
