#!/usr/bin/env bash
# When the system refuses the command-line program a thread for the measurement, it says so in one
# "Error: " line and exits 1, instead of aborting.
# Usage: bash cli_thread_start.sh <build-dir>
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:?usage: cli_thread_start.sh <build-dir>}" && pwd)
cli=$build/brisklane-cli
# shellcheck source=script_lib.bash
source "$here/script_lib.bash"
require "$cli"
begin_work

# A limit of one process for the user leaves no room for another thread. The limit does not bind
# root, so root runs the program as nobody.
as_other=()
[ "$(id -u)" -ne 0 ] || as_other=(setpriv --reuid=65534 --regid=65534 --clear-groups)
status=0
"${as_other[@]}" prlimit --nproc=1:1 "$cli" --download-url http://127.0.0.1:9/down --upload-url http://127.0.0.1:9/up \
  >"$work/out" 2>"$work/err" || status=$?

[ "$status" -eq 1 ] || failed "no thread" "exit status $status, expected 1"
[ ! -s "$work/out" ] || failed "no thread" "printed on stdout: $(head -c 500 "$work/out")"
grep -qxE 'Error: could not start the measurement thread \(.+\)' "$work/err" \
  || failed "no thread" "stderr is not the one Error line: $(head -c 500 "$work/err")"
[ "$(wc -l <"$work/err")" -eq 1 ] || failed "no thread" "stderr holds more than one line"
end_checks "thread start"
