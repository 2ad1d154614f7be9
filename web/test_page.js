// The test page: the controls, the live progress and the results card, in the window's words,
// and each run that ends sent to the server's history when it keeps one.

import { DEVICE_MAX_CHARS, browserDevice, deviceName, saveDevice, savedDevice } from './device.js';
import { formatBytes, formatLatency, formatRate, formatRpm, formatSeconds, known } from './format.js';
import { sendRun } from './history_api.js';
import { CANCELLED, Run } from './requests.js';
import { copyLine, loadedNote, summaryLine, workingRow } from './result_text.js';
import { randomRunId, recordBody, runRecord } from './run_record.js';
import { emptyResults, runTest } from './run_test.js';
import { timings } from './timings.js';

const $ = (id) => document.getElementById(id);

let current = null;
let lastResults = null;

function setRunning(running) {
  $('start').disabled = running;
  $('stop').disabled = !running;
  $('duration').disabled = running;
  $('responsiveness').disabled = running;
  $('badge').textContent = running ? 'Running' : 'Idle';
  $('badge').className = 'badge ' + (running ? 'running' : 'idle');
  // Once a run has ended, its last live figure no longer stands out above the results.
  $('progress-live').classList.toggle('ended', !running);
}

function showBar(fraction) {
  $('bar-fill').style.width = `${Math.min(1, Math.max(0, fraction)) * 100}%`;
}

function showProgress(snapshot) {
  $('no-test').hidden = true;
  $('progress-live').hidden = false;
  $('phase').textContent = `${snapshot.phase} phase`;
  $('rate').textContent = formatRate(snapshot.mbps);
  const budget = Math.fround(snapshot.duration);
  const spent = Math.fround(snapshot.elapsed);
  showBar(budget === 0 ? 0 : spent / budget);
  $('detail').textContent = `${formatBytes(snapshot.bytes)} in ${formatSeconds(snapshot.elapsed)}s`;
}

function showWorkingProgress(figures) {
  $('no-test').hidden = true;
  $('progress-live').hidden = false;
  $('phase').textContent = `Responsiveness (${figures.direction}): capacity in Mbit/s`;
  $('rate').textContent = formatRate(figures.capacity);
  showBar(figures.limit === 0 ? 0 : figures.intervals / figures.limit);
  const connections = `${figures.connections} connection${figures.connections === 1 ? '' : 's'}`;
  $('detail').textContent = `${connections}  \u00b7  ${figures.rpm === null ? 'RPM pending' : formatRpm(figures.rpm)}`;
}

function showWorking(r) {
  const finished = r.working.download !== null;
  $('working').hidden = !finished;
  if (!finished) return;
  const row = workingRow(r);
  $('working-word').textContent = row.word || 'n/a';
  $('working-word').classList.toggle('warning', row.word === 'Poor');
  $('working-rpm').textContent = row.rpms;
  $('download-capacity').textContent = row.capacity(r.working.download);
  $('download-connections').textContent = row.connections(r.working.download);
  $('upload-capacity').textContent = row.capacity(r.working.upload);
  $('upload-connections').textContent = row.connections(r.working.upload);
  $('working-summary').textContent = row.summary;
  $('working-verdict').textContent = row.verdict;
}

// The figures of the stages that finished; "n/a" for a phase that did not.
function showResults(r) {
  lastResults = r;
  // The unrounded figures, for tools that set the page beside the program.
  document.body.dataset.results = r === null ? '' : JSON.stringify(r);
  const any = r !== null && r.latency !== null;
  $('no-results').hidden = any;
  $('results').hidden = !any;
  if (!any) return;
  $('latency').textContent = formatLatency(r.latency);
  $('download').textContent = known(r.download, formatRate);
  $('upload').textContent = known(r.upload, formatRate);
  $('download-loaded').textContent = r.download === null ? '' : loadedNote(r.downloadLoaded);
  $('upload-loaded').textContent = r.upload === null ? '' : loadedNote(r.uploadLoaded);
  $('summary').textContent = summaryLine(r);
  showWorking(r);
}

async function start() {
  if (current) return;
  const run = new Run(Number($('duration').value));
  run.responsiveness = $('responsiveness').checked;
  current = run;
  timings.forget();
  setRunning(true);
  showResults(null);
  $('no-test').hidden = false;
  $('progress-live').hidden = true;
  $('status').textContent = 'Starting...';
  $('kept').textContent = '';
  const show = {
    status: (text) => { if (!run.stopped) $('status').textContent = text; },
    progress: (snapshot) => { if (current === run) showProgress(snapshot); },
    working: (figures) => { if (current === run) showWorkingProgress(figures); },
  };
  const partial = emptyResults(Date.now());
  partial.working.asked = run.responsiveness;
  try {
    await runTest(run, show, partial);
    if (run.stopped) throw CANCELLED;
    showResults(partial);
    $('status').textContent = 'Done';
  } catch (failure) {
    const text = typeof failure === 'string' ? failure : String((failure && failure.message) || failure);
    const cancelled = text === CANCELLED || run.stopped;
    partial.error = cancelled ? 'Cancelled' : text;
    showResults(partial);
    $('status').textContent = cancelled ? 'Cancelled' : `Error: ${text}`;
  } finally {
    current = null;
    setRunning(false);
  }
  keep(partial);
}

// The server writes whether it keeps a history into the page, so that a server without one is
// never sent a run it would refuse.
const keepsHistory = () => document.querySelector('meta[name="brisklane-history"]')?.content === 'on';

// Sends the run that just ended to the history; what became of it shows under the device name.
async function keep(results) {
  if (!keepsHistory()) return;
  const record = runRecord(results, randomRunId(), deviceName($('device').value), Date.now());
  const said = await sendRun(recordBody(record));
  $('kept').textContent = said || '';
}

function showHistoryCard() {
  if (!keepsHistory()) return;
  $('history-card').hidden = false;
  $('device').maxLength = DEVICE_MAX_CHARS;
  $('device').placeholder = browserDevice(navigator.userAgent);
  $('device').value = savedDevice();
  $('device').addEventListener('change', () => { $('device').value = saveDevice($('device').value); });
}

function stop() {
  if (!current) return;
  $('status').textContent = 'Cancelling...';
  current.stop();
}

$('duration').addEventListener('input', () => { $('duration-value').textContent = $('duration').value; });
$('start').addEventListener('click', start);
$('stop').addEventListener('click', stop);
$('copy').addEventListener('click', async () => {
  if (!lastResults) return;
  const line = copyLine(lastResults);
  try {
    await navigator.clipboard.writeText(line);
  } catch (ignored) {
    // Without the clipboard API (plain http on another host), a hidden field and the old command.
    const field = document.createElement('textarea');
    field.value = line;
    document.body.appendChild(field);
    field.select();
    document.execCommand('copy');
    field.remove();
  }
  $('copied').hidden = false;
  setTimeout(() => { $('copied').hidden = true; }, 1500);
});
showHistoryCard();
