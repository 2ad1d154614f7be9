// The page's requests to the server it came from: the run's Stop switch, waits that Stop ends,
// and the program's back-off for a server that limits requests.

const ATTEMPTS_PER_REQUEST = 3;
const FIRST_FALLBACK_WAIT_SECS = 1;
const LARGEST_RETRY_AFTER = 0xffffffffffffffffn;
// A browser's timer fires at once when asked for more than this.
const LONGEST_TIMER_MS = 2147483647;
export const CANCELLED = 'Cancelled';
export const PHASE_DONE = 'Phase duration reached';

export function cacheBuster() {
  const words = crypto.getRandomValues(new Uint32Array(2));
  return ((BigInt(words[0]) << 32n) | BigInt(words[1])).toString();
}

export const downloadUrl = (size) => `/__down?bytes=${size}&cb=${cacheBuster()}`;
export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

const REASONS = { 429: 'Too Many Requests', 503: 'Service Unavailable' };
export function statusText(status, reason) {
  return `${status} ${reason || REASONS[status] || '<unknown status code>'}`;
}

// The whole seconds a retry-after value asks for, or null where it gives none (absent, a date, a
// sign other than "+", more than 64 bits hold), as the program reads it.
export function retryAfterSeconds(value) {
  if (value === null || value === undefined || /[^\t\x20-\x7e]/.test(value)) return null;
  const match = /^[\t ]*\+?([0-9]+)[\t ]*$/.exec(value);
  if (!match || BigInt(match[1]) > LARGEST_RETRY_AFTER) return null;
  return Number(match[1]);
}

// One run's shared state: the Stop switch, and everything in flight that Stop must end.
export class Run {
  constructor(seconds) {
    this.seconds = seconds;
    this.stopped = false;
    this.live = new Set();
  }
  stop() {
    this.stopped = true;
    for (const abort of this.live) abort();
  }
}

// Waits `secs` unless Stop comes first: true when the wait ran its course, false when Stop ended
// it. A long wait goes in steps, since one timer cannot hold it.
export function waitWithCancel(run, secs) {
  return new Promise((resolve) => {
    if (run.stopped) {
      resolve(false);
      return;
    }
    const ends = performance.now() + secs * 1000;
    let timer = null;
    const finish = (ranOut) => {
      clearTimeout(timer);
      run.live.delete(stop);
      resolve(ranOut);
    };
    const stop = () => finish(false);
    const step = () => {
      const left = ends - performance.now();
      if (left > 0) timer = setTimeout(step, Math.min(left, LONGEST_TIMER_MS));
      else finish(true);
    };
    run.live.add(stop);
    step();
  });
}

// Sends a request until it is not rate limited, at most three times, with the program's waits in
// between: what retry-after asks for, else a fallback of 1 s that doubles after every wait. `attempt`
// answers { status, reason, retryAfter, ... } or throws. Returns the 2xx answer.
export async function sendWithBackoff(run, label, deadline, url, attempt) {
  let fallbackSecs = FIRST_FALLBACK_WAIT_SECS;
  for (let left = ATTEMPTS_PER_REQUEST; ; ) {
    if (run.stopped) throw CANCELLED;
    if (deadline !== null && performance.now() >= deadline) throw PHASE_DONE;
    let answer;
    try {
      answer = await attempt();
    } catch (error) {
      if (run.stopped) throw CANCELLED;
      if (deadline !== null && performance.now() >= deadline) throw PHASE_DONE;
      throw `${label} failed: error sending request for url (${new URL(url, location.href)})`;
    }
    const { status, reason } = answer;
    if (status >= 200 && status < 300) return answer;
    if (status === 429 || status === 503) {
      if (--left === 0) {
        throw `${label} failed: the speed test server is limiting requests (HTTP ${statusText(status, reason)}). Wait a minute and try again.`;
      }
      const waitSecs = retryAfterSeconds(answer.retryAfter) ?? fallbackSecs;
      if (deadline !== null && performance.now() + waitSecs * 1000 >= deadline) throw PHASE_DONE;
      if (!(await waitWithCancel(run, waitSecs))) throw CANCELLED;
      fallbackSecs *= 2;
      continue;
    }
    throw `${label} failed: HTTP ${statusText(status, reason)}`;
  }
}

// A fetch that Stop (and the deadline, when given) can end. Browsers keep the connections of
// requests without credentials apart from those with them, so `credentials` 'omit' gives a probe
// a connection of its own, as the program's loaded-latency probe has.
export function fetchPart(run, url, deadline, credentials = 'same-origin') {
  const controller = new AbortController();
  const timer = deadline === null ? null : setTimeout(() => controller.abort(), Math.max(1, deadline - performance.now()));
  const abort = () => controller.abort();
  run.live.add(abort);
  const done = () => {
    run.live.delete(abort);
    if (timer !== null) clearTimeout(timer);
  };
  return { response: fetch(url, { cache: 'no-store', credentials, signal: controller.signal }), done };
}
