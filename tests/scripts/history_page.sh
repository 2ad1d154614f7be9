#!/usr/bin/env bash
# The server's history page in a real browser (headless chromium): the sign-in a read token needs,
# the figures of each range of the picker equal to the runs' own in the program's formats, the
# hour-of-week heatmap, the export and report links, a picture kept in the build folder, and
# 100,000 runs drawn. The page's files come from the real server; the history's answers from a
# stand-in that knows every run.
# Usage: bash history_page.sh <build-dir>
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:?usage: history_page.sh <build-dir>}" && pwd)
# shellcheck source=script_lib.bash
source "$here/script_lib.bash"
require "$build/brisklane-server"
if [ ! -x /usr/bin/chromium ] || [ ! -x /usr/bin/chromedriver ] || ! /usr/bin/python3 -c 'import selenium' 2>/dev/null; then
  skip_or_fail "the history page test: chromium, chromium-driver or python3-selenium is missing"
  exit 0
fi
begin_work

start_brisklane_server "$build/brisklane-server" || exit 1
pids+=("$server_pid")

HOME=$work /usr/bin/python3 "$here/history_page.py" "$server_base" "$build"
