// The history's runs as the page works with them: the server's columns made numeric, the ranges
// of the picker, medians, and the median of each hour of the week in local time.

import { FAILED, STOPPED } from './chart.js';

const DAY_MS = 24 * 3600 * 1000;
const RANGE_DAYS = { day: 1, week: 7, month: 30 };

// The range a choice of the picker stands for: the last day, week or month up to `now`, or the
// whole local days from `from` to `to` (dates as "YYYY-MM-DD").
export function rangeFor(choice, now, from, to) {
  if (choice !== 'custom') return { since: now - RANGE_DAYS[choice] * DAY_MS, until: now };
  const [start, end] = [localMidnight(from), localMidnight(to)];
  if (start === null || end === null || end < start) return null;
  const after = new Date(end);
  after.setDate(after.getDate() + 1);
  return { since: start, until: after.getTime() };
}

function localMidnight(date) {
  const match = /^(\d{4})-(\d{2})-(\d{2})$/.exec(date || '');
  if (!match) return null;
  return new Date(Number(match[1]), Number(match[2]) - 1, Number(match[3])).getTime();
}

const two = (n) => String(n).padStart(2, '0');
export const localDate = (at) => {
  const when = new Date(at);
  return `${when.getFullYear()}-${two(when.getMonth() + 1)}-${two(when.getDate())}`;
};
export const localTime = (at) => {
  const when = new Date(at);
  return `${localDate(at)} ${two(when.getHours())}:${two(when.getMinutes())}`;
};
// The month of the report that goes with a range: the one its end falls in.
export const reportMonth = (range) => localDate(range.until - 1).slice(0, 7);

function numbers(list) {
  const out = new Float64Array(list.length);
  for (let i = 0; i < list.length; ++i) out[i] = list[i] === null ? NaN : list[i];
  return out;
}

// The server's answer as the page reads it: numeric columns (NaN for a figure a run lacks), the
// runs in time order, and each probe's rows.
export function readRuns(answer, metricKeys) {
  const runs = answer.runs;
  const count = runs.started.length;
  const started = runs.started;
  let sorted = true;
  for (let i = 1; i < count && sorted; ++i) sorted = started[i - 1] <= started[i];
  // The server answers in time order; only another order costs a sort and a copy of each column.
  let pick = (list) => list;
  if (!sorted) {
    const order = Array.from({ length: count }, (_, i) => i).sort((a, b) => started[a] - started[b]);
    pick = (list) => order.map((i) => list[i]);
  }
  const nothing = new Array(count).fill(null);
  const read = { count, probes: answer.probes, plan: answer.plan || {}, times: Float64Array.from(pick(started)),
    probe: Int32Array.from(pick(runs.probe)), status: pick(runs.status), source: pick(runs.source || nothing),
    error: pick(runs.error || nothing), values: {} };
  for (const key of metricKeys) read.values[key] = numbers(pick(runs[key] || nothing));
  const kind = (status) => (status === 'failed' ? FAILED : status === 'done' ? 0 : STOPPED);
  read.kinds = Uint8Array.from(read.status, kind);
  const counts = new Int32Array(answer.probes.length);
  for (let row = 0; row < count; ++row) ++counts[read.probe[row]];
  read.rowsOf = Array.from(counts, (n) => new Int32Array(n));
  counts.fill(0);
  for (let row = 0; row < count; ++row) read.rowsOf[read.probe[row]][counts[read.probe[row]]++] = row;
  return read;
}

// Of a Float64Array, whose own sort is numeric and many times faster than one with a comparison.
export function median(values) {
  const known = values.filter((value) => !Number.isNaN(value)).sort();
  if (known.length === 0) return null;
  const middle = known.length >> 1;
  return known.length % 2 === 1 ? known[middle] : (known[middle - 1] + known[middle]) / 2;
}

// Monday first, as a week is read on a calendar.
export const hourOfWeek = (at) => {
  const when = new Date(at);
  return ((when.getDay() + 6) % 7) * 24 + when.getHours();
};

// Every zone's offset is a whole number of quarter hours: runs in one quarter share their hour of
// the week, which is worked out once for each quarter rather than through a date for each run.
const QUARTER_MS = 15 * 60 * 1000;

// Each hour of the week's median of `values` and its number of runs.
export function hourOfWeekMedians(times, values) {
  const cells = Array.from({ length: 168 }, () => []);
  let quarter = NaN;
  let cell = 0;
  for (let row = 0; row < times.length; ++row) {
    if (Number.isNaN(values[row])) continue;
    const at = times[row];
    if (Math.floor(at / QUARTER_MS) !== quarter) {
      quarter = Math.floor(at / QUARTER_MS);
      cell = hourOfWeek(at);
    }
    cells[cell].push(values[row]);
  }
  return cells.map((list) => ({ median: median(Float64Array.from(list)), runs: list.length }));
}

// How many runs ended each way.
export function statusCounts(status) {
  const counts = { done: 0, failed: 0, cancelled: 0, skipped: 0 };
  for (const name of status) counts[name] = (counts[name] || 0) + 1;
  return counts;
}
