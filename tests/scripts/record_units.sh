#!/usr/bin/env bash
# The recorder's systemd units (system and user) pass `systemd-analyze verify` with the built
# program in ExecStart, and the system unit's run, under a transient unit where systemd runs this
# machine, keeps one run in the history.
# Usage: bash record_units.sh <build-dir>
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../.." && pwd)
build=$(cd "${1:?usage: record_units.sh <build-dir>}" && pwd)
# shellcheck source=script_lib.bash
source "$here/script_lib.bash"
begin_work
require systemd-analyze

units=$work/units
for kind in system user; do
  mkdir -p "$units/$kind"
  for unit in brisklane-record.service brisklane-record.timer; do
    sed "s|@CMAKE_INSTALL_FULL_BINDIR@/brisklane-cli|$build/brisklane-cli|" \
      "$source_dir/src/cli/units/$kind/$unit" >"$units/$kind/$unit"
  done
done

# verify also loads the units a unit names; without a running manager it still checks every
# directive, the timer's service and the program in ExecStart.
for kind in system user; do
  if ! out=$(cd "$units/$kind" && SYSTEMD_LOG_LEVEL=notice systemd-analyze verify --man=no \
    ./brisklane-record.service ./brisklane-record.timer 2>&1); then
    failed "$kind units" "systemd-analyze verify: $out"
  elif [ -n "$out" ]; then
    failed "$kind units" "systemd-analyze verify warned: $out"
  fi
done

if [ -d /run/systemd/system ] && command -v systemd-run >/dev/null; then
  start_brisklane_server "$build/brisklane-server"
  pids+=("$server_pid")
  systemd-run --wait --quiet --collect -p Type=oneshot -p Environment=XDG_STATE_HOME="$work/state" \
    "$build/brisklane-cli" --record --json -t 5 -d "$server_base/__down" -u "$server_base/__up" >/dev/null
  runs=$("$build/brisklane-cli" history --history "$work/state/brisklane/history.sqlite3" --json | wc -l)
  [ "$runs" = 1 ] || failed "transient unit" "a run left $runs runs in the history"
else
  echo "note: systemd does not run this machine; the units were verified, not run"
fi
end_checks "recorder unit"
