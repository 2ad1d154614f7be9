// The history page: the runs of a range over time, by hour of the week and one by one, read from
// the server that keeps them.

import { drawChart, markColumns, pixelMs, timeAt } from './chart.js';
import { formatJitter, formatLatency, formatRate, formatRpm, known } from './format.js';
import { cellAt, dayName, drawHeatmap } from './heatmap.js';
import { exportUrl, fetchRuns, reportUrl, signIn } from './history_api.js';
import { hourOfWeekMedians, localTime, median, rangeFor, readRuns, reportMonth, statusCounts } from './history_data.js';

const $ = (id) => document.getElementById(id);

// Each figure charted, in the order of the charts; the plan's figure where the rate has one.
const METRICS = [
  { key: 'download_mbps', title: 'Download (Mbps)', format: formatRate, higherIsBetter: true, plan: 'down_mbps' },
  { key: 'upload_mbps', title: 'Upload (Mbps)', format: formatRate, higherIsBetter: true, plan: 'up_mbps' },
  { key: 'latency_ms', title: 'Latency (ms)', format: formatLatency },
  { key: 'download_loaded_latency_ms', title: 'Loaded latency, download (ms)', format: formatLatency },
  { key: 'upload_loaded_latency_ms', title: 'Loaded latency, upload (ms)', format: formatLatency },
  { key: 'download_working_latency_ms', title: 'Working latency, download (ms)', format: formatLatency },
  { key: 'upload_working_latency_ms', title: 'Working latency, upload (ms)', format: formatLatency },
];
const TABLE_ONLY = ['jitter_ms', 'download_rpm', 'upload_rpm'];
// One colour per probe, told apart on the card's white; a ninth probe takes the first again.
const SERIES_COLORS = ['rgb(36, 123, 160)', 'rgb(214, 120, 36)', 'rgb(60, 150, 80)', 'rgb(150, 80, 170)',
  'rgb(196, 83, 60)', 'rgb(90, 100, 110)', 'rgb(190, 160, 30)', 'rgb(40, 170, 170)'];
const ROWS_PER_PAGE = 50;
const READING_HINT = 'Point at a line for its run.';
const HEATMAP_HINT = 'Point at an hour for its median and its number of runs (local time).';
const STATUS_WORDS = { done: 'Done', failed: 'Failed', cancelled: 'Stopped', skipped: 'Skipped' };

const state = { choice: 'week', range: null, probe: '', runs: null, page: 0, probes: new Set(), firstDrawn: false,
  asked: 0 };
const DATA_CARDS = ['over-time', 'week', 'runs-card'];

function colors() {
  const style = getComputedStyle(document.documentElement);
  const css = (name) => style.getPropertyValue(name).trim();
  return { text: css('--muted-text'), grid: css('--card-border'), plan: css('--strong-text'), failed: css('--danger'),
    stopped: css('--disabled-text'), empty: css('--panel-fill'), cellText: css('--strong-text'),
    worst: [240, 170, 150], best: [150, 205, 225] };
}

const seriesColor = (probe) => SERIES_COLORS[probe % SERIES_COLORS.length];

function showLinks(range) {
  const chosen = { since: range.since, until: range.until, probe: state.probe };
  $('export-csv').href = exportUrl('csv', chosen);
  $('export-jsonl').href = exportUrl('jsonl', chosen);
  const month = reportMonth(range);
  $('report').href = reportUrl(month);
  $('report').textContent = `Report for the ISP, ${month}`;
}

// Reads the chosen range from the server and draws it; a server that wants a token gets the
// sign-in form instead.
async function load() {
  const range = rangeFor(state.choice, Date.now(), $('from').value, $('to').value);
  if (range === null) {
    $('range-status').textContent = 'Choose a first day on or before the last.';
    return;
  }
  showLinks(range);
  $('range-status').textContent = 'Loading...';
  // Only the latest choice is drawn, whichever answer comes last.
  const asked = ++state.asked;
  let answer;
  performance.mark('history-asked');
  try {
    answer = await fetchRuns({ ...range, probe: state.probe });
  } catch (error) {
    if (asked === state.asked) $('range-status').textContent = 'Error: the server could not be reached.';
    return;
  }
  if (asked !== state.asked) return;
  $('sign-in').hidden = answer.status !== 401;
  for (const card of DATA_CARDS) $(card).hidden = answer.status === 401;
  if (answer.status === 401) {
    $('range-status').textContent = 'Sign in to see the history.';
    $('token').focus();
    return;
  }
  if (answer.status !== 200) {
    $('range-status').textContent = `Error: HTTP ${answer.status}${answer.text ? `: ${answer.text}` : ''}`;
    return;
  }
  performance.mark('history-data');
  state.range = range;
  state.runs = readRuns(answer.data, [...METRICS.map((metric) => metric.key), ...TABLE_ONLY]);
  state.page = 0;
  render();
}

function render() {
  const runs = state.runs;
  showProbes(runs);
  showSummary(runs);
  drawCharts(runs);
  drawWeek(runs);
  showTable(runs);
  if (!state.firstDrawn) {
    state.firstDrawn = true;
    performance.mark('history-drawn');
  }
}

function showProbes(runs) {
  for (const name of runs.probes) state.probes.add(name);
  const select = $('probe');
  const names = [...state.probes].sort();
  if (select.options.length !== names.length + 1) {
    select.replaceChildren(new Option('All', ''), ...names.map((name) => new Option(name, name)));
    select.value = state.probe;
  }
  $('legend').replaceChildren(...runs.probes.map((name, index) => {
    const item = document.createElement('span');
    const swatch = document.createElement('span');
    swatch.className = 'swatch';
    swatch.style.background = seriesColor(index);
    item.append(swatch, name);
    return item;
  }));
}

function showSummary(runs) {
  const counts = statusCounts(runs.status);
  const from = localTime(state.range.since);
  const to = localTime(state.range.until);
  $('range-status').textContent = `${runs.count} run${runs.count === 1 ? '' : 's'} (${counts.done} done, `
    + `${counts.failed} failed, ${counts.cancelled + counts.skipped} stopped or skipped) from ${from} to ${to}`;
  const medianOf = (key, format) => known(median(runs.values[key]), format);
  $('summary').textContent = `Median: download ${medianOf('download_mbps', formatRate)}, upload `
    + `${medianOf('upload_mbps', formatRate)}, latency ${medianOf('latency_ms', formatLatency)}`;
}

function drawCharts(runs) {
  const box = $('charts');
  if (box.children.length === 0) {
    for (const metric of METRICS) {
      const figure = document.createElement('div');
      figure.className = 'chart';
      const title = document.createElement('h3');
      title.textContent = metric.title;
      const canvas = document.createElement('canvas');
      canvas.id = `chart-${metric.key}`;
      const reading = document.createElement('p');
      reading.className = 'caption reading';
      reading.id = `reading-${metric.key}`;
      canvas.addEventListener('mousemove', (event) => showReading(metric, event));
      figure.append(title, canvas, reading);
      box.append(figure);
    }
  }
  const palette = colors();
  for (const reading of document.querySelectorAll('.reading')) reading.textContent = READING_HINT;
  let marks = null;
  for (const metric of METRICS) {
    drawChart($(`chart-${metric.key}`), { since: state.range.since, until: state.range.until, times: runs.times,
      colors: palette, plan: metric.plan ? runs.plan[metric.plan] : null,
      series: runs.rowsOf.map((rows, probe) => ({ rows, values: runs.values[metric.key], color: seriesColor(probe) })),
      // Every chart has the same columns: the marks are counted once.
      marks: (columns) => {
        if (marks === null || marks.length !== columns) {
          marks = markColumns(runs.times, runs.kinds, state.range.since, state.range.until, columns);
        }
        return marks;
      } });
  }
}

// A run within this many pixels of the pointer is the one a chart names.
const READING_PIXELS = 6;

// The first row from `from` on, going by `step`, within `reach` ms of `at` that has a figure.
function firstWithFigure(runs, values, from, step, at, reach) {
  for (let row = from; row >= 0 && row < runs.count && Math.abs(runs.times[row] - at) <= reach; row += step) {
    if (!Number.isNaN(values[row])) return row;
  }
  return -1;
}

// The row of the run nearest `at` with a figure of `key`, within `reach` ms; -1 when none is.
function nearestRun(runs, key, at, reach) {
  let [low, high] = [0, runs.count];
  while (low < high) {
    const middle = (low + high) >> 1;
    if (runs.times[middle] < at) low = middle + 1;
    else high = middle;
  }
  const early = firstWithFigure(runs, runs.values[key], low - 1, -1, at, reach);
  const late = firstWithFigure(runs, runs.values[key], low, 1, at, reach);
  if (early < 0 || late < 0) return Math.max(early, late);
  return at - runs.times[early] <= runs.times[late] - at ? early : late;
}

// Names the run under the pointer on a chart: when, which probe, its figure and how it ended.
function showReading(metric, event) {
  const runs = state.runs;
  const canvas = event.currentTarget;
  if (!runs) return;
  const at = timeAt(canvas, event.offsetX, state.range.since, state.range.until);
  const reach = READING_PIXELS * pixelMs(canvas, state.range.since, state.range.until);
  const row = at === null ? -1 : nearestRun(runs, metric.key, at, reach);
  if (row < 0) return;
  const status = runs.status[row] === 'done' ? '' : ` (${STATUS_WORDS[runs.status[row]] || runs.status[row]})`;
  $(`reading-${metric.key}`).textContent = `${localTime(runs.times[row])}, ${runs.probes[runs.probe[row]]}: `
    + `${metric.format(runs.values[metric.key][row])}${status}`;
}

function drawWeek(runs) {
  const select = $('heatmap-metric');
  if (select.options.length === 0) {
    select.append(...METRICS.map((metric) => new Option(metric.title.replace(/ \(.*\)$/, ''), metric.key)));
  }
  const metric = METRICS.find((m) => m.key === select.value);
  state.cells = hourOfWeekMedians(runs.times, runs.values[metric.key]);
  state.cellFormat = metric.format;
  const label = (value) => metric.format(value).replace(/ (ms|Mbps)$/, '');
  drawHeatmap($('heatmap'), state.cells, Boolean(metric.higherIsBetter), label, colors());
  // A figure named under the map belongs to the cells it was pointed at on.
  $('heatmap-cell').textContent = HEATMAP_HINT;
}

function showCell(event) {
  if (!state.cells) return;
  const box = $('heatmap').getBoundingClientRect();
  const index = cellAt($('heatmap'), event.clientX - box.left, event.clientY - box.top);
  if (index < 0) return;
  const cell = state.cells[index];
  const hour = String(index % 24).padStart(2, '0');
  const next = String((index % 24) + 1).padStart(2, '0');
  const runs = `${cell.runs} run${cell.runs === 1 ? '' : 's'}`;
  const figure = cell.median === null ? 'no runs' : `median ${state.cellFormat(cell.median)} of ${runs}`;
  $('heatmap-cell').textContent = `${dayName(Math.floor(index / 24))} ${hour}:00 to ${next}:00: ${figure}`;
}

const cell = (text, className) => {
  const td = document.createElement('td');
  td.textContent = text;
  if (className) td.className = className;
  return td;
};

// The run in row `row` as the table shows it, in the test page's formats.
function tableRow(runs, row) {
  const value = (key) => runs.values[key][row];
  const figure = (key, format) => (Number.isNaN(value(key)) ? 'n/a' : format(value(key)));
  const pair = (down, up, format) => `${figure(down, format)} / ${figure(up, format)}`;
  const status = runs.status[row];
  const tr = document.createElement('tr');
  tr.className = status;
  tr.append(cell(localTime(runs.times[row])), cell(runs.probes[runs.probe[row]]),
    cell(STATUS_WORDS[status] || status, 'status'), cell(figure('latency_ms', formatLatency), 'figure'),
    cell(figure('jitter_ms', (ms) => `${formatJitter(ms)} ms`), 'figure'),
    cell(figure('download_mbps', formatRate), 'figure'), cell(figure('upload_mbps', formatRate), 'figure'),
    cell(pair('download_loaded_latency_ms', 'upload_loaded_latency_ms', formatLatency), 'figure'),
    cell(pair('download_working_latency_ms', 'upload_working_latency_ms', formatLatency), 'figure'),
    cell(pair('download_rpm', 'upload_rpm', formatRpm), 'figure'),
    cell(status === 'cancelled' ? '' : runs.error[row] || '', 'error'));
  return tr;
}

// Newest first, a page at a time: the table of 100,000 runs would take longer than the charts.
function showTable(runs) {
  const pages = Math.max(1, Math.ceil(runs.count / ROWS_PER_PAGE));
  state.page = Math.min(Math.max(0, state.page), pages - 1);
  const newest = runs.count - 1 - state.page * ROWS_PER_PAGE;
  const rows = [];
  for (let row = newest; row > newest - ROWS_PER_PAGE && row >= 0; --row) rows.push(tableRow(runs, row));
  $('runs').tBodies[0].replaceChildren(...rows);
  const first = runs.count === 0 ? 0 : state.page * ROWS_PER_PAGE + 1;
  $('page').textContent = `${first} to ${Math.min(runs.count, (state.page + 1) * ROWS_PER_PAGE)} of ${runs.count}`;
  $('newer').disabled = state.page === 0;
  $('older').disabled = state.page >= pages - 1;
}

function choose(choice) {
  state.choice = choice;
  for (const button of document.querySelectorAll('.choice')) {
    button.classList.toggle('chosen', button.dataset.range === choice);
  }
  $('custom').hidden = choice !== 'custom';
  if (choice === 'custom') {
    if (!$('from').value) $('from').value = localTime(Date.now() - 7 * 24 * 3600 * 1000).slice(0, 10);
    if (!$('to').value) $('to').value = localTime(Date.now()).slice(0, 10);
  }
  keepInAddress();
  load();
}

// The range chosen stays in the page's address, so that a reload or a bookmark opens on it:
// "#month", or "#2026-12-01..2026-12-07" for whole days.
function keepInAddress() {
  const kept = state.choice === 'custom' ? `#${$('from').value}..${$('to').value}` : `#${state.choice}`;
  if (location.hash !== kept) history.replaceState(null, '', kept);
}

function chosenInAddress() {
  const text = location.hash.slice(1);
  const days = /^(\d{4}-\d{2}-\d{2})\.\.(\d{4}-\d{2}-\d{2})$/.exec(text);
  if (days) {
    [$('from').value, $('to').value] = [days[1], days[2]];
    return 'custom';
  }
  return ['day', 'week', 'month'].includes(text) ? text : 'week';
}

async function submitToken(event) {
  event.preventDefault();
  $('sign-in-status').textContent = 'Signing in...';
  let status;
  try {
    status = await signIn($('token').value);
  } catch (error) {
    $('sign-in-status').textContent = 'The server could not be reached.';
    return;
  }
  const said = { 204: '', 401: 'That token is not a read token of this server.',
    429: 'Too many sign-in attempts: wait a minute and try again.' };
  $('sign-in-status').textContent = status in said ? said[status] : `Sign-in failed: HTTP ${status}`;
  if (status !== 204) return;
  $('token').value = '';
  load();
}

let redraw = 0;
function whenResized() {
  cancelAnimationFrame(redraw);
  redraw = requestAnimationFrame(() => { if (state.runs) { drawCharts(state.runs); drawWeek(state.runs); } });
}

for (const button of document.querySelectorAll('.choice')) {
  button.addEventListener('click', () => choose(button.dataset.range));
}
$('custom').addEventListener('submit', (event) => {
  event.preventDefault();
  keepInAddress();
  load();
});
$('probe').addEventListener('change', () => { state.probe = $('probe').value; load(); });
$('heatmap-metric').addEventListener('change', () => { if (state.runs) drawWeek(state.runs); });
$('heatmap').addEventListener('mousemove', showCell);
$('sign-in-form').addEventListener('submit', submitToken);
$('newer').addEventListener('click', () => { --state.page; showTable(state.runs); });
$('older').addEventListener('click', () => { ++state.page; showTable(state.runs); });
window.addEventListener('resize', whenResized);
choose(chosenInAddress());
