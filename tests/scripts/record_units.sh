#!/usr/bin/env bash
# The recorder's systemd units (system and user) pass `systemd-analyze verify` with the built
# program in ExecStart, and, where systemd runs this machine and this user may start a system
# unit, the system unit's run under a transient unit with the unit's own sandbox keeps one run in
# the history.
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

# The system unit's own [Service] settings (its sandbox: a dynamic user, a read-only system, no
# home, a private /tmp), one a line, for a transient unit; its command and its state are the
# test's own.
service_settings() {
  sed -n '/^\[Service\]/,/^\[/{/^\[/d;/^#/d;/^$/d;/^ExecStart=/d;/^Environment=/d;/^StateDirectory=/d;p}' "$1"
}

# Runs the system unit once, as a transient unit with its settings, against a local server; the
# run must be kept in the history in the unit's state folder.
run_system_unit() {
  local name=brisklane-record-check-$$ settings=() line history runs
  while IFS= read -r line; do settings+=(-p "$line"); done \
    < <(service_settings "$units/system/brisklane-record.service")
  # The unit's dynamic user must reach the program, and its private /tmp hides this test's folder:
  # a copy goes to a folder of its own under /run.
  mkdir -m 0755 "/run/$name"
  at_exit "rm -rf /run/$name /var/lib/private/$name /var/lib/$name"
  install -m 0755 "$build/brisklane-cli" "/run/$name/brisklane-cli"
  start_brisklane_server "$build/brisklane-server"
  pids+=("$server_pid")
  if ! out=$(systemd-run --wait --quiet --collect --unit="$name" "${settings[@]}" \
    -p StateDirectory="$name" -p Environment=XDG_STATE_HOME="/var/lib/$name" \
    "/run/$name/brisklane-cli" --record --json -t 5 -d "$server_base/__down" -u "$server_base/__up" 2>&1); then
    failed "transient unit" "the unit's run failed: $out"
    return
  fi
  history=/var/lib/$name/brisklane/history.sqlite3
  runs=$("$build/brisklane-cli" history --history "$history" --json | wc -l)
  [ "$runs" = 1 ] || failed "transient unit" "a run left $runs runs in $history"
}

if [ "$(cat /proc/1/comm 2>/dev/null)" != systemd ] || [ ! -d /run/systemd/system ]; then
  echo "note: systemd does not run this machine; the units were verified, not run"
elif ! command -v systemd-run >/dev/null \
  || ! systemd-run --wait --quiet --collect -p Type=oneshot true >/dev/null 2>&1; then
  echo "note: systemd-run cannot start a system unit here (it takes root); the units were verified, not run"
else
  run_system_unit
fi
end_checks "recorder unit"
