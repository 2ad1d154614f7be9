// Charts over time drawn on a canvas, decimated to the pixel: each series keeps, for each pixel
// column, the first, lowest, highest and last of its values there, so that 100,000 runs cost one
// pass and a handful of lines per column, and no spike falls between two pixels.

import { fixed } from './format.js';

// A probe that sent nothing for this long has its line broken rather than drawn across the gap.
const GAP_MS = 3 * 3600 * 1000;
const HOUR_MS = 3600 * 1000;
const DAY_MS = 24 * HOUR_MS;
const TIME_STEPS_MS = [HOUR_MS, 3 * HOUR_MS, 6 * HOUR_MS, 12 * HOUR_MS, DAY_MS, 2 * DAY_MS, 7 * DAY_MS, 14 * DAY_MS,
  28 * DAY_MS, 91 * DAY_MS, 364 * DAY_MS];
const MONTHS = ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov', 'Dec'];
// Room around the plot, in CSS pixels: the value labels on the left, the times and the marks of
// failed and stopped runs below.
const MARGIN = { left: 52, right: 10, top: 8, bottom: 30 };
const MARK_STRIP = 6;
const LEAST_TICK_GAP = 90;
// Mark kinds, as bits of a column.
export const FAILED = 1;
export const STOPPED = 2;

// The series' values per pixel column between `since` and `until`; NaN where it has none.
export function decimate(times, values, rows, since, until, columns) {
  const out = { first: new Float64Array(columns).fill(NaN), min: new Float64Array(columns).fill(NaN),
    max: new Float64Array(columns).fill(NaN), last: new Float64Array(columns).fill(NaN),
    firstAt: new Float64Array(columns), lastAt: new Float64Array(columns) };
  const scale = columns / (until - since);
  for (const row of rows) {
    const value = values[row];
    const at = times[row];
    if (Number.isNaN(value) || at < since || at >= until) continue;
    const c = Math.floor((at - since) * scale);
    if (Number.isNaN(out.first[c])) {
      out.first[c] = out.min[c] = out.max[c] = value;
      out.firstAt[c] = at;
    } else {
      if (value < out.min[c]) out.min[c] = value;
      if (value > out.max[c]) out.max[c] = value;
    }
    out.last[c] = value;
    out.lastAt[c] = at;
  }
  return out;
}

// The kinds of run that did not finish, per pixel column.
export function markColumns(times, kinds, since, until, columns) {
  const marks = new Uint8Array(columns);
  const scale = columns / (until - since);
  for (let row = 0; row < times.length; ++row) {
    if (kinds[row] === 0 || times[row] < since || times[row] >= until) continue;
    marks[Math.floor((times[row] - since) * scale)] |= kinds[row];
  }
  return marks;
}

// A step of 1, 2 or 5 times a power of ten that cuts `span` into about `parts`.
export function niceStep(span, parts) {
  const rough = span / parts;
  const power = Math.pow(10, Math.floor(Math.log10(rough)));
  const step = [1, 2, 5, 10].map((m) => m * power).find((s) => s >= rough);
  return step;
}

function timeLabel(at, step) {
  const when = new Date(at);
  const two = (n) => String(n).padStart(2, '0');
  if (step < DAY_MS) return `${two(when.getHours())}:${two(when.getMinutes())}`;
  return `${MONTHS[when.getMonth()]} ${when.getDate()}`;
}

// The first tick at or after `since` on a local boundary of `step` (an hour's multiple or midnight).
function firstTick(since, step) {
  const start = new Date(since);
  if (step < DAY_MS) {
    start.setMinutes(0, 0, 0);
    const hours = step / HOUR_MS;
    start.setHours(Math.floor(start.getHours() / hours) * hours);
  } else {
    start.setHours(0, 0, 0, 0);
  }
  while (start.getTime() < since) {
    if (step < DAY_MS) start.setTime(start.getTime() + step);
    else start.setDate(start.getDate() + step / DAY_MS);
  }
  return start;
}

function timeTicks(since, until, width) {
  const step = TIME_STEPS_MS.find((s) => (s / (until - since)) * width >= LEAST_TICK_GAP) || TIME_STEPS_MS.at(-1);
  const ticks = [];
  for (const at = firstTick(since, step); at.getTime() < until;) {
    ticks.push({ at: at.getTime(), label: timeLabel(at.getTime(), step) });
    if (step < DAY_MS) at.setTime(at.getTime() + step);
    else at.setDate(at.getDate() + step / DAY_MS);
  }
  return ticks;
}

// The canvas sized to its box in device pixels, with a context that draws in CSS pixels.
function sizedContext(canvas) {
  const ratio = window.devicePixelRatio || 1;
  const width = canvas.clientWidth;
  const height = canvas.clientHeight;
  canvas.width = Math.round(width * ratio);
  canvas.height = Math.round(height * ratio);
  const context = canvas.getContext('2d');
  context.setTransform(ratio, 0, 0, ratio, 0, 0);
  return { context, width, height, ratio };
}

function drawAxes(context, plot, chart, yTop, yStep) {
  const { colors } = chart;
  context.font = '11px system-ui, sans-serif';
  context.fillStyle = colors.text;
  context.strokeStyle = colors.grid;
  context.lineWidth = 1;
  context.textAlign = 'right';
  context.textBaseline = 'middle';
  const places = Math.max(0, -Math.floor(Math.log10(yStep)));
  for (let value = 0; value <= yTop + yStep / 2; value += yStep) {
    const y = Math.round(plot.y(value)) + 0.5;
    context.beginPath();
    context.moveTo(plot.left, y);
    context.lineTo(plot.right, y);
    context.stroke();
    context.fillText(fixed(value, places), plot.left - 6, y);
  }
  context.textAlign = 'center';
  context.textBaseline = 'top';
  for (const tick of timeTicks(chart.since, chart.until, plot.right - plot.left)) {
    const x = Math.round(plot.x(tick.at)) + 0.5;
    context.beginPath();
    context.moveTo(x, plot.top);
    context.lineTo(x, plot.bottom);
    context.stroke();
    context.fillText(tick.label, x, plot.bottom + MARK_STRIP + 4);
  }
}

// One series' line through its columns: down each column's span, on to the next column's first
// value, broken across a long gap; a column alone gets a dot.
function drawSeries(context, plot, columns, ratio, color) {
  context.strokeStyle = color;
  context.fillStyle = color;
  context.lineWidth = 1.5;
  const count = columns.first.length;
  let previous = -1;
  let alone = -1;
  context.beginPath();
  const dot = (c) => context.fillRect(plot.left + c / ratio - 2, plot.y(columns.first[c]) - 2, 4, 4);
  for (let c = 0; c < count; ++c) {
    if (Number.isNaN(columns.first[c])) continue;
    const x = plot.left + (c + 0.5) / ratio;
    const joined = previous >= 0 && columns.firstAt[c] - columns.lastAt[previous] <= GAP_MS;
    if (joined) {
      context.lineTo(x, plot.y(columns.first[c]));
      alone = -1;
    } else {
      if (alone >= 0) dot(alone);
      context.moveTo(x, plot.y(columns.first[c]));
      alone = c;
    }
    context.lineTo(x, plot.y(columns.min[c]));
    context.lineTo(x, plot.y(columns.max[c]));
    context.lineTo(x, plot.y(columns.last[c]));
    if (columns.min[c] !== columns.max[c]) alone = -1;
    previous = c;
  }
  context.stroke();
  if (alone >= 0) dot(alone);
}

function drawMarks(context, plot, marks, ratio, colors) {
  for (let c = 0; c < marks.length; ++c) {
    if (marks[c] === 0) continue;
    context.fillStyle = marks[c] & FAILED ? colors.failed : colors.stopped;
    context.fillRect(plot.left + c / ratio, plot.bottom + 1, Math.max(1 / ratio, 1), MARK_STRIP - 1);
  }
}

// The time under a point of a chart drawn by `drawChart`, `x` in CSS pixels from its left; null
// outside the plot.
export function timeAt(canvas, x, since, until) {
  const [left, right] = [MARGIN.left, canvas.clientWidth - MARGIN.right];
  if (x < left || x > right) return null;
  return since + ((x - left) / (right - left)) * (until - since);
}

// The time one CSS pixel of a chart's plot stands for.
export const pixelMs = (canvas, since, until) => (until - since) / (canvas.clientWidth - MARGIN.left - MARGIN.right);

// Draws `chart`: { since, until, times, series: [{ values, rows, color }], plan, marks(columns),
// colors }. Answers the number of pixel columns drawn.
export function drawChart(canvas, chart) {
  const { context, width, height, ratio } = sizedContext(canvas);
  context.clearRect(0, 0, width, height);
  const plot = { left: MARGIN.left, right: width - MARGIN.right, top: MARGIN.top,
    bottom: height - MARGIN.bottom - MARK_STRIP };
  const columnCount = Math.max(1, Math.round((plot.right - plot.left) * ratio));
  const decimated = chart.series.map((series) => ({ series,
    columns: decimate(chart.times, series.values, series.rows, chart.since, chart.until, columnCount) }));
  let top = chart.plan || 0;
  for (const { columns } of decimated) for (const value of columns.max) if (value > top) top = value;
  const yStep = niceStep(top > 0 ? top : 1, 4);
  const yTop = Math.max(yStep, Math.ceil((top > 0 ? top : 1) / yStep) * yStep);
  plot.y = (value) => plot.bottom - (value / yTop) * (plot.bottom - plot.top);
  plot.x = (at) => plot.left + ((at - chart.since) / (chart.until - chart.since)) * (plot.right - plot.left);
  drawAxes(context, plot, chart, yTop, yStep);
  if (chart.plan) {
    context.save();
    context.setLineDash([4, 4]);
    context.strokeStyle = chart.colors.plan;
    context.beginPath();
    context.moveTo(plot.left, plot.y(chart.plan));
    context.lineTo(plot.right, plot.y(chart.plan));
    context.stroke();
    context.restore();
  }
  for (const { series, columns } of decimated) drawSeries(context, plot, columns, ratio, series.color);
  drawMarks(context, plot, chart.marks(columnCount), ratio, chart.colors);
  return columnCount;
}
