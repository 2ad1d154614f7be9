# Helpers shared by the installation checks; sourced, not run.

# True when every tool named is on PATH. Otherwise says which are missing and, under CI (where
# every tool must be installed), fails the whole script; a developer's run skips the check.
have_tools() {
  local missing=() tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null 2>&1 || missing+=("$tool")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ -n "${CI:-}" ]; then
    echo "FAIL: missing ${missing[*]} (scripts/install-deps.sh installs them)" >&2
    exit 1
  fi
  echo "skipping: missing ${missing[*]} (scripts/install-deps.sh installs them)"
  return 1
}

failures=0

# Records a failed check: $1 names it, $2 tells what was wrong.
failed() {
  echo "FAIL [$1]: $2" >&2
  failures=$((failures + 1))
}

# Ends the script: status 1 and a count when a check failed; $1 names the checks.
finish() {
  if [ "$failures" -ne 0 ]; then
    echo "$failures $1 check(s) failed" >&2
    exit 1
  fi
  echo "$1 checks passed"
}
