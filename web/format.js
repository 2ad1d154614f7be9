// The program's number formats, shared by the test page and the history page.

// `value` with `places` decimals, rounded on its exact binary value, an exact half to the even
// digit (toFixed alone sends halves up).
export function fixed(value, places) {
  const rounded = value.toFixed(places);
  const exact = value.toFixed(Math.min(100, places + 60));
  const point = exact.indexOf('.');
  const cut = point + 1 + places;
  const rest = exact.slice(cut);
  if (!/^50*$/.test(rest)) return rounded;
  const truncated = places === 0 ? exact.slice(0, point) : exact.slice(0, cut);
  const last = Number(truncated[truncated.length - 1]);
  return last % 2 === 0 ? truncated : rounded;
}

// The decimals each kind of figure is shown with: what a run reports is what it showed.
export const LATENCY_PLACES = 0;
export const JITTER_PLACES = 1;
export const RATE_PLACES = 2;
export const RPM_PLACES = 0;

export const formatLatency = (ms) => fixed(ms, LATENCY_PLACES) + ' ms';
export const formatRate = (mbps) => fixed(mbps, RATE_PLACES) + ' Mbps';
export const formatJitter = (ms) => fixed(ms, JITTER_PLACES);
export const formatRpm = (rpm) => fixed(rpm, RPM_PLACES) + ' RPM';
export function formatBytes(count) {
  const mb = count * Math.pow(2, -20);
  if (mb >= 1024) return fixed(mb * Math.pow(2, -10), 2) + ' GB';
  return fixed(mb, 1) + ' MB';
}
// Elapsed seconds from the 32-bit value, as the window's progress bar takes them.
export const formatSeconds = (secs) => fixed(Math.fround(secs), 1);

// A figure a run may not have: "n/a" where it has none.
export const known = (value, format) => (value === null || value === undefined ? 'n/a' : format(value));

// A figure rounded as it is shown, kept as a number.
export const shown = (value, places) => (value === null || value === undefined ? null : Number(fixed(value, places)));
