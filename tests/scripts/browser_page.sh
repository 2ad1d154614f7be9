#!/usr/bin/env bash
# The server's own speed-test page in a real browser (headless chromium, or firefox-esr as
# browser_page_firefox.sh asks): a whole run's results
# read from the page in the program's formats, Stop mid-run, a server that goes away mid-run, a
# run on a phone-sized screen whose picture stays in the build folder, and a run over https with a
# test authority that the browser trusts (and, without that trust, a page that does not open). A
# scripted stand-in for the server, which serves the same page, rate limits, refuses and drops the
# page's requests: the back-off's waits, Stop during one, and what a failed download leaves behind.
# Usage: bash browser_page.sh <build-dir> [chromium|firefox]
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:?usage: browser_page.sh <build-dir> [chromium|firefox]}" && pwd)
engine=${2:-chromium}
# shellcheck source=script_lib.bash
source "$here/script_lib.bash"
require "$build/brisklane-server"
case $engine in
chromium)
  if [ ! -x /usr/bin/chromium ] || [ ! -x /usr/bin/chromedriver ] || ! /usr/bin/python3 -c 'import selenium' 2>/dev/null; then
    skip_or_fail "the browser page test: chromium, chromium-driver or python3-selenium is missing"
    exit 0
  fi
  ;;
firefox)
  if [ ! -x /usr/bin/firefox-esr ]; then
    skip_or_fail "the browser page test in Firefox: firefox-esr is missing"
    exit 0
  fi
  ;;
*)
  echo "no browser engine $engine" >&2
  exit 2
  ;;
esac
begin_work

start_brisklane_server "$build/brisklane-server" || exit 1
pids+=("$server_pid")
base=$server_base
# A paced server keeps an upload body going long enough to be stopped mid-way.
start_brisklane_server "$build/brisklane-server" --max-rate 200 || exit 1
pids+=("$server_pid")
# The browser test kills this one itself; bash need not report it.
disown "$server_pid"


# The https server's certificate comes from a test authority that the browser trusts as a user's
# own authority is trusted: through the NSS database in its home (a temporary one here), which
# Firefox's profile takes a copy of. A flag that
# ignores certificate errors would let any certificate through and test no trust at all.
https_base=-
if command -v certutil >/dev/null && command -v openssl >/dev/null; then
  make_test_ca
  mkdir -p "$work/.pki/nssdb" "$work/untrusting"
  certutil -d "sql:$work/.pki/nssdb" -N --empty-password
  certutil -d "sql:$work/.pki/nssdb" -A -t C,, -n "Brisklane test CA" -i "$work/tls/ca.crt"
  lost_base=$server_base lost_pid=$server_pid
  start_brisklane_server "$build/brisklane-server" --tls-cert "$work/tls/server.crt" --tls-key "$work/tls/server.key" \
    || exit 1
  pids+=("$server_pid")
  https_base=$server_base
  server_base=$lost_base server_pid=$lost_pid
else
  skip_or_fail "the page over https: certutil (libnss3-tools) or openssl is missing"
fi

HOME=$work /usr/bin/python3 "$here/browser_page.py" "$base" "$server_base" "$server_pid" "$build" "$https_base" \
  "$work/untrusting" "$engine"
