// The latency probe, and the loaded-latency probes beside a transfer phase.

import { CANCELLED, downloadUrl, fetchPart, sendWithBackoff, sleep } from './requests.js';
import { serverMs } from './server_timing.js';
import { meanSuccessiveDifference, percentile } from './statistics.js';
import { timings } from './timings.js';

const MEASURED_PROBES = 20;
const PROBE_PAUSE_MS = 50;
const LOADED_PROBE_EVERY_MS = 400;
const LOADED_MIN_SAMPLES = 3;

// Time from the request going out to the answer's head, less the server's own time, in ms. The
// browser's resource timing gives the request's own span on the connection; where it gives
// none, the promise's own span is the nearest. `credentials` as for `fetchPart`.
export async function probeOnce(run, label, credentials = 'same-origin') {
  const url = downloadUrl(0);
  let began = 0;
  let head = 0;
  const answer = await sendWithBackoff(run, label, null, url, async () => {
    const part = fetchPart(run, url, null, credentials);
    try {
      began = performance.now();
      const response = await part.response;
      head = performance.now();
      try {
        await response.arrayBuffer();
      } catch (ignored) {
        // As the program, a body that fails is no reason to drop the sample.
      }
      return { status: response.status, reason: response.statusText,
        retryAfter: response.headers.get('retry-after'), timing: response.headers.get('server-timing') };
    } finally {
      part.done();
    }
  });
  let measured = head - began;
  const entry = timings.take(url, 0);
  if (entry && entry.responseStart > 0 && entry.requestStart > 0) measured = entry.responseStart - entry.requestStart;
  return Math.max(0, measured - serverMs(answer.timing));
}

export async function measureLatency(run) {
  await probeOnce(run, 'Latency check');
  const samples = [];
  for (let i = 0; i < MEASURED_PROBES; ++i) {
    if (run.stopped) throw CANCELLED;
    samples.push(await probeOnce(run, 'Latency check'));
    await sleep(PROBE_PAUSE_MS);
  }
  return { latency: percentile(samples, 0.5), jitter: meanSuccessiveDifference(samples) };
}

// Probes sent beside a transfer, one at a time on a connection of their own, from 400 ms after
// the phase began; one that fails or that the phase end cuts is dropped. They go without
// credentials: a browser gives the most recently freed connection of a kind to the next request of
// that kind, so a probe with credentials that went out between two transfer requests would take
// the transfer's warmed-up connection and leave the next transfer request a cold one.
export class LoadedProbe {
  constructor(run, deadline) {
    this.samples = [];
    this.run = run;
    this.deadline = deadline;
    this.timer = setTimeout(() => this.next(), LOADED_PROBE_EVERY_MS);
    this.ended = false;
  }
  async next() {
    if (this.ended || this.run.stopped || performance.now() >= this.deadline) return;
    const began = performance.now();
    try {
      const sample = await probeOnce(this.run, 'Latency check', 'omit');
      if (!this.ended) this.samples.push(sample);
    } catch (ignored) {
      // Dropped without a word: a loaded probe never fails the run.
    }
    if (this.ended) return;
    this.timer = setTimeout(() => this.next(), Math.max(0, began + LOADED_PROBE_EVERY_MS - performance.now()));
  }
  end() {
    if (!this.ended) clearTimeout(this.timer);
    this.ended = true;
    return this.samples.length >= LOADED_MIN_SAMPLES ? percentile(this.samples, 0.5) : null;
  }
}
