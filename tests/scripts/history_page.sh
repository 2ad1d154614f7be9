#!/usr/bin/env bash
# The server's history page in a real browser (headless chromium). Against real servers with a
# history: the sign-in a read token needs, the page's figures equal to the store's, 100,000 runs
# drawn, and a run of the test page kept under the device's name with the figures it showed. Against
# a stand-in that sees every request: each range of the picker, one probe's runs, an empty range,
# the hour-of-week heatmap, the export and report links and a phone's width. Pictures of the page
# stay in the build folder.
# Usage: bash history_page.sh <build-dir>
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:?usage: history_page.sh <build-dir>}" && pwd)
# shellcheck source=script_lib.bash
source "$here/script_lib.bash"
require "$build/brisklane-server" "$build/brisklane-cli"
if [ ! -x /usr/bin/chromium ] || [ ! -x /usr/bin/chromedriver ] || ! /usr/bin/python3 -c 'import selenium' 2>/dev/null; then
  skip_or_fail "the history page test: chromium, chromium-driver or python3-selenium is missing"
  exit 0
fi
begin_work

day_ms=86400000
now_ms=$(($(date +%s%N) / 1000000))
# The same runs the browser test makes again from the same numbers, kept by a real history.
import_runs() {
  /usr/bin/python3 "$here/history_stub_server.py" "$2" "$3" "$4" >"$work/runs.jsonl"
  "$build/brisklane-cli" history --history "$1" import "$work/runs.jsonl" >/dev/null
}
import_runs "$work/signed.sqlite3" 3000 $((now_ms - 40 * day_ms)) $((now_ms - 60000))
token=$("$build/brisklane-server" token add reader --read --history "$work/signed.sqlite3" 2>/dev/null)
import_runs "$work/many.sqlite3" 100000 $((now_ms - 7 * day_ms + 60000)) $((now_ms - 60000))

start_brisklane_server "$build/brisklane-server" --history "$work/signed.sqlite3" --plan-down 100 --plan-up 20 \
  || exit 1
pids+=("$server_pid")
signed_base=$server_base
start_brisklane_server "$build/brisklane-server" --history "$work/many.sqlite3" --history-public || exit 1
pids+=("$server_pid")

HOME=$work /usr/bin/python3 "$here/history_page.py" "$signed_base" "$token" "$server_base" "$now_ms" "$build"
