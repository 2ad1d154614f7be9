// The requests to the server's history: a run sent to it, the runs of a range read back, the
// sign-in with a read token, and the addresses of the exports and the monthly report.

// What an answer to a sent run means for the person who ran it; none where nothing need be said.
const KEPT = { 200: 'Kept in the server\'s history (already there).', 201: 'Kept in the server\'s history.' };
const REFUSED = {
  403: 'the server served no test to this address in the last minutes',
  429: 'too many results from this address this hour',
  503: 'the server\'s history cannot be written now',
};

// Sends one run; answers the line to show under the device name, or null for a server without a
// history (404), which is no failure.
export async function sendRun(body) {
  let response;
  try {
    response = await fetch('/__results', { method: 'POST', headers: { 'content-type': 'application/json' }, body,
      cache: 'no-store', credentials: 'same-origin' });
  } catch (error) {
    return 'Not kept in the server\'s history: the server could not be reached.';
  }
  if (response.status === 404) return null;
  if (KEPT[response.status]) return KEPT[response.status];
  const reason = REFUSED[response.status] || (await response.text().catch(() => '')).trim()
    || `HTTP ${response.status}`;
  return `Not kept in the server's history: ${reason}`;
}

const rangeQuery = (range) => {
  const query = new URLSearchParams({ since: String(range.since), until: String(range.until) });
  if (range.probe) query.set('probe', range.probe);
  return query.toString();
};

// The runs of `range` as the server's columns: { status: 200, data } or { status, text } when it
// refused (401 when a read token is needed).
export async function fetchRuns(range) {
  const response = await fetch(`/history/runs?${rangeQuery(range)}`, { cache: 'no-store', credentials: 'same-origin' });
  if (response.status !== 200) return { status: response.status, text: (await response.text()).trim() };
  return { status: 200, data: await response.json() };
}

// Answers the status: 204 signed in (the server set its cookie), 401 a wrong token, 429 too many tries.
export async function signIn(token) {
  const response = await fetch('/history/sign-in', { method: 'POST', headers: { 'content-type': 'text/plain' },
    body: token, cache: 'no-store', credentials: 'same-origin' });
  return response.status;
}

export const exportUrl = (kind, range) => `/history/export.${kind}?${rangeQuery(range)}`;
export const reportUrl = (month) => `/history/report?month=${month}`;
