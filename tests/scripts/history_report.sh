#!/usr/bin/env bash
# The server's monthly report for the ISP, printed to PDF by headless chromium as a person would
# with "Save as PDF": a month of runs from two probes goes into a history, the server renders its
# report, and the printed pages must carry the same figures as the command line's summary of the
# same store, the plan, the evening dip and the incidents, on A4 pages with nothing cut off. The
# pages are kept as PNGs in the build folder (history-report-page-N.png) for a person to look at.
# Usage: bash history_report.sh <build-dir>
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:?usage: history_report.sh <build-dir>}" && pwd)
# shellcheck source=script_lib.bash
source "$here/script_lib.bash"
have_tools chromium pdftotext pdftoppm pdfinfo python3 || exit 0
begin_work
# The report's hours are local: one time zone for the server and the command line alike.
export TZ=UTC

# November 2026, a run an hour from each of two probes: the evenings at 60% of the day's rate,
# and the attic's probe failing for a day and a half.
python3 - >"$work/runs.jsonl" <<'PY'
import datetime, json, random
random.seed(29)
start = datetime.datetime(2026, 11, 1, tzinfo=datetime.timezone.utc)
run_id = 1000
for hour in range(30 * 24):
    for probe, rate in (("attic", 104.0), ("kitchen", 96.0)):
        run_id += 1
        at = start + datetime.timedelta(hours=hour, minutes=7 if probe == "attic" else 23)
        text = lambda moment: moment.strftime("%Y-%m-%dT%H:%M:%S.000Z")
        evening = hour % 24 >= 18
        run = {"run_id": str(run_id), "started": text(at), "ended": text(at + datetime.timedelta(seconds=25)),
               "probe": probe, "status": "done", "latency_ms": round(random.uniform(10, 14), 3),
               "download_loaded_latency_ms": round(random.uniform(30, 60), 3),
               "download_mbps": round(rate * (0.6 if evening else 1.0) * random.uniform(0.9, 1.05), 3),
               "upload_mbps": round(19.0 * random.uniform(0.9, 1.05), 3), "error": None}
        if probe == "attic" and 9 * 24 + 20 <= hour < 11 * 24 + 3:
            run.update(status="failed", download_mbps=None, upload_mbps=None,
                       error="Download failed: the server did not answer in time")
        print(json.dumps(run))
PY
history=$work/history.sqlite3
"$build/brisklane-cli" history --history "$history" import "$work/runs.jsonl" >/dev/null
start_brisklane_server "$build/brisklane-server" --history "$history" --plan-down 100 --plan-up 20
pids+=("$server_pid")
# After the server has kept the plan in the store, so that the summary counts the runs below it.
summary=$("$build/brisklane-cli" history --history "$history" --since 2026-11-01 --until 2026-12-01 summary)
read_token=$("$build/brisklane-server" token add reader --read --history "$history" 2>/dev/null)
url="$server_base/history/report?month=2026-11"
# chromium cannot send a header with --print-to-pdf: the check that reading needs the token is the
# server's own test; this one asks the server to let anyone read.
if ! curl -sf -H "authorization: Bearer $read_token" -o "$work/report.html" "$url"; then
  failed "read" "the report did not answer 200 with a read token"
fi
kill "$server_pid"
start_brisklane_server "$build/brisklane-server" --history "$history" --history-public --plan-down 100 --plan-up 20
pids+=("$server_pid")
url="$server_base/history/report?month=2026-11"

pdf=$work/report.pdf
timeout 120 chromium --headless --no-sandbox --disable-gpu --no-first-run --disable-background-networking \
  --disable-component-update --disable-sync --disable-dev-shm-usage --user-data-dir="$work/profile" \
  --no-pdf-header-footer --print-to-pdf="$pdf" "$url" >/dev/null 2>&1 || true
if [ ! -s "$pdf" ]; then
  failed "print" "chromium wrote no PDF of $url"
  end_checks "history report"
fi
rm -f "$build"/history-report-page-*.png
pdftoppm -png -r 70 "$pdf" "$build/history-report-page"
echo "pages:" "$build"/history-report-page-*.png

info=$(pdfinfo "$pdf")
grep -qE '^Page size: .*\(A4\)' <<<"$info" || failed "paper" "not A4: $(grep 'Page size' <<<"$info")"
pages=$(awk '/^Pages:/ { print $2 }' <<<"$info")
[ "$pages" -ge 1 ] && [ "$pages" -le 8 ] || failed "pages" "$pages pages"
text=$(pdftotext -layout "$pdf" -)

expect_text() {
  grep -qF -- "$2" <<<"$text" || failed "$1" "the printed report lacks \"$2\""
}
expect_text "title" "Line quality report, November 2026"
expect_text "runs" "1440 runs (1409 done, 31 failed or stopped, 0 skipped) from 2 probes and devices"
expect_text "plan" "Plan: 100 Mbps down / 20 Mbps up."
# The figures of the store as the command line summarises them: the report must print the same.
for metric in Download Upload; do
  read -r median p10 p90 below < <(awk -v m="$metric (Mbps)" 'index($0, m) == 1 {
    $0 = substr($0, length(m) + 1); print $1, $2, $3, $4 }' <<<"$summary")
  row=$(grep -E "^ *$metric \(Mbps\)" <<<"$text" | head -n1)
  read -r runs r10 rmedian r90 plan rbelow < <(sed -E "s/^ *$metric \(Mbps\) *//" <<<"$row")
  [ "$rmedian" = "$median" ] && [ "$r10" = "$p10" ] && [ "$r90" = "$p90" ] && [ "$rbelow" = "$below" ] \
    || failed "$metric" "report \"$row\" against the summary's $median $p10 $p90 $below"
done
evening=$(grep -E "Evening, 18:00 to" <<<"$text" | awk '{ print $6 }')
rest=$(grep -E "The rest of the day" <<<"$text" | awk '{ print $7 }')
python3 -c "import sys; sys.exit(0 if float('$evening') < 0.7 * float('$rest') else 1)" \
  || failed "evening" "the evening's median ($evening) is not the dip below the rest's ($rest)"
expect_text "incident count" "incidents,"
grep -qE "attic +2026-11-10 2[0-9]:[0-9]{2} +2026-11-12 0[0-9]:[0-9]{2} +run failed: Download failed" <<<"$text" \
  || failed "outage" "the attic's outage is not an incident from 10 to 12 November"
expect_text "still open" "still open"
# Nothing printed past the right edge: every line of text fits the page's width.
wide=$(pdftotext -bbox "$pdf" - | awk -F'"' '/<word/ { if ($6 + 0 > 595) print $0 }' | head -n1)
[ -z "$wide" ] || failed "cut off" "a word runs past the page: $wide"
end_checks "history report"
