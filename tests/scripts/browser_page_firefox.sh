#!/usr/bin/env bash
# The browser page test of browser_page.sh, in firefox-esr, driven over its Marionette protocol.
# Usage: bash browser_page_firefox.sh <build-dir>
set -euo pipefail
exec bash "$(dirname "$0")/browser_page.sh" "${1:?usage: browser_page_firefox.sh <build-dir>}" firefox
