#!/usr/bin/env bash
# The server's own speed-test page in a real browser (headless chromium): a whole run's results
# read from the page in the program's formats, Stop mid-run, a server that goes away mid-run, and a
# run on a phone-sized screen whose picture stays in the build folder.
# Usage: bash browser_page.sh <build-dir>
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:?usage: browser_page.sh <build-dir>}" && pwd)
# shellcheck source=script_lib.bash
source "$here/script_lib.bash"
require "$build/brisklane-server"
if [ ! -x /usr/bin/chromium ] || [ ! -x /usr/bin/chromedriver ] || ! /usr/bin/python3 -c 'import selenium' 2>/dev/null; then
  skip_or_fail "the browser page test: chromium, chromium-driver or python3-selenium is missing"
  exit 0
fi
begin_work

start_brisklane_server "$build/brisklane-server" || exit 1
pids+=("$server_pid")
base=$server_base
# A paced server keeps an upload body going long enough to be stopped mid-way.
start_brisklane_server "$build/brisklane-server" --max-rate 200 || exit 1
pids+=("$server_pid")
# The browser test kills this one itself; bash need not report it.
disown "$server_pid"

HOME=$work /usr/bin/python3 "$here/browser_page.py" "$base" "$server_base" "$server_pid" "$build"
