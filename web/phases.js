// The download and upload phases: the program's size schedules, slow-step rule and 90th
// percentile, with the loaded-latency probes beside each phase.

import { LoadedProbe } from './latency.js';
import { CANCELLED, PHASE_DONE, downloadUrl, fetchPart, sendWithBackoff } from './requests.js';
import { serverMs } from './server_timing.js';
import { percentile } from './statistics.js';
import { timings } from './timings.js';

export const DOWNLOAD_SCHEDULE = [[100000, 10], [1000000, 8], [10000000, 6], [25000000, 4], [100000000, 3], [250000000, 2]];
export const UPLOAD_SCHEDULE = [[100000, 8], [1000000, 6], [10000000, 4], [25000000, 4], [50000000, 3]];
const REPORT_EVERY_MS = 250;
const SLOW_REQUEST_MS = 1000;
const SAMPLE_MIN_MS = 10;
const BURST_PROOF_FACTOR = 10;
export const PAYLOAD_BYTES = 1048576;
export const READ_BYTES = 1048576;
// How long a whole download waits for its timing entry: a few milliseconds as a rule, more on a
// busy machine, and well under what Stop may take.
const ENTRY_WAIT_MS = 100;

export class PhaseMeter {
  constructor(phase, seconds, onReport) {
    this.phase = phase;
    this.duration = seconds * 1000;
    this.started = performance.now();
    this.lastReport = this.started;
    this.samples = [];
    this.sampled = [];
    this.busy = 0;
    this.bytes = 0;
    // Requests timed by the page's own clock for want of a timing entry.
    this.pageClockTimes = 0;
    this.onReport = onReport;
  }
  // `size` is what the request asked for; a request cut short moved less.
  record(moved, ms, size = moved) {
    this.busy += ms;
    if (ms < SAMPLE_MIN_MS) return;
    this.samples.push((moved * 8) / (ms * 1000));
    this.sampled.push({ size, moved, ms });
  }
  rate() {
    if (this.samples.length > 0)
      return percentile(this.phase === 'Upload' ? this.burstProofSamples() : this.samples, 0.9);
    if (this.busy > 0) return (this.bytes * 8) / (this.busy * 1000);
    return 0;
  }
  // As in the program: a shaper on a slow uplink lets a burst through after every idle spell, which
  // lifts small upload requests above what the link carries. Samples of requests ten times smaller
  // than the largest count at most at the rate the larger ones sustained together.
  burstProofSamples() {
    const largest = Math.max(...this.sampled.map((request) => request.size));
    const small = (request) => request.size * BURST_PROOF_FACTOR <= largest;
    let moved = 0;
    let ms = 0;
    for (const request of this.sampled) {
      if (small(request)) continue;
      moved += request.moved;
      ms += request.ms;
    }
    if (ms <= 0) return this.samples;
    const sustained = (moved * 8) / (ms * 1000);
    return this.samples.map((sample, i) => (small(this.sampled[i]) ? Math.min(sample, sustained) : sample));
  }
  report(forced, current) {
    const now = performance.now();
    if (!forced && now - this.lastReport < REPORT_EVERY_MS) return;
    const mbps = current !== undefined && this.samples.length === 0 ? current : this.rate();
    this.onReport({ phase: this.phase, mbps, elapsed: Math.min(now - this.started, this.duration) / 1000,
      duration: this.duration / 1000, bytes: this.bytes });
    this.lastReport = now;
  }
}

async function runPhase(meter, schedule, request, reportEach) {
  const deadline = meter.started + meter.duration;
  try {
    for (const [size, requests] of schedule) {
      let slow = false;
      for (let i = 0; i < requests; ++i) {
        if (performance.now() - meter.started >= meter.duration) return;
        const ms = await request(size, deadline);
        if (ms >= SLOW_REQUEST_MS) slow = true;
        if (reportEach) meter.report(false);
      }
      if (slow) return;
    }
  } catch (text) {
    // A failure ends the run, with no final report, unless it is the budget's end or the phase
    // already has a sample.
    if (text === CANCELLED) throw text;
    if (text !== PHASE_DONE && meter.samples.length === 0) throw text;
  }
}

async function endPhase(meter, schedule, request, reportEach) {
  await runPhase(meter, schedule, request, reportEach);
  meter.report(true);
}

// A phase with loaded-latency probes beside it; the probes' median, or null with too few.
export async function phaseWithProbes(run, meter, schedule, request, reportEach) {
  const probes = new LoadedProbe(run, meter.started + meter.duration);
  try {
    await endPhase(meter, schedule, request, reportEach);
  } finally {
    probes.end();
  }
  return probes.end();
}

// A body's reader, and its read. Where fetch bodies are byte streams, each read fills the phase's
// one buffer, which the stream hands back with the chunk: no allocation per chunk for the
// collector to sweep while the transfer runs. Elsewhere the browser's own chunks.
export function bodyReader(body, buffer) {
  let reader;
  try {
    reader = body.getReader({ mode: 'byob' });
  } catch (ignored) {
    reader = body.getReader();
    return { reader, read: () => reader.read() };
  }
  const read = async () => {
    // A read that failed kept the buffer it was handed.
    if (buffer.current.byteLength === 0) buffer.current = new ArrayBuffer(READ_BYTES);
    const chunk = await reader.read(new Uint8Array(buffer.current));
    if (chunk.value) buffer.current = chunk.value.buffer;
    return chunk;
  };
  return { reader, read };
}

// One attempt at a download's answer head, with its start. The fetch is kept for the body only
// when the answer is a 2xx; any other attempt is released at once, unread as the program releases
// it, and its Stop handler and deadline timer go with it.
async function downloadAttempt(run, url, deadline) {
  // Before the fetch, so that the browser's timing entry of it begins no earlier.
  const began = performance.now();
  const part = fetchPart(run, url, deadline);
  let response;
  try {
    response = await part.response;
  } catch (error) {
    part.done();
    throw error;
  }
  const ok = response.status >= 200 && response.status < 300;
  if (!ok) {
    if (response.body) response.body.cancel().catch(() => {});
    part.done();
  }
  return { status: response.status, reason: response.statusText, retryAfter: response.headers.get('retry-after'),
    response, began, part: ok ? part : null };
}

// A whole download's time as the browser's network side saw it: from when it sent the request to
// the body's last byte, less the server's own time before the head, as the program takes it. The
// page's clock would count more on both ends: Firefox hands the page the head some 10 ms after it
// came, by when the body is flowing, and the last bytes when its page process gets to them, up to
// tens of milliseconds later on a busy machine, which reads a fast link low (3% at 1 Gbit/s).
// A body the budget cut short has the page's own time, as its entry, if any, ends where the page
// stopped reading; so has a whole one without a timing entry, and `byPage` says so.
async function downloadMs(run, url, answer, whole, pageMs) {
  if (!whole) return { ms: pageMs, byPage: false };
  const entry = await timings.takeSoon(url, answer.began, ENTRY_WAIT_MS, () => run.stopped);
  if (entry && entry.requestStart >= answer.began && entry.responseStart >= entry.requestStart
      && entry.responseEnd >= entry.responseStart) {
    const server = serverMs(answer.response.headers.get('server-timing'));
    const head = Math.max(0, entry.responseStart - entry.requestStart - server);
    return { ms: head + entry.responseEnd - entry.responseStart, byPage: false };
  }
  return { ms: pageMs, byPage: true };
}

// One download request: the body is read as it arrives, and what arrived when the budget ran out
// counts. Returns the request's time in ms.
export function downloadRequest(run, meter) {
  const buffer = { current: new ArrayBuffer(READ_BYTES) };
  return async (size, deadline) => {
    const url = downloadUrl(size);
    const answer = await sendWithBackoff(run, 'Download', deadline, url, () => downloadAttempt(run, url, deadline));
    const overhead = Math.max(0, performance.now() - answer.began - serverMs(answer.response.headers.get('server-timing')));
    const bodyStarted = performance.now();
    const { reader, read } = bodyReader(answer.response.body, buffer);
    let got = 0;
    let ended = false;
    try {
      while (got < size) {
        if (performance.now() - meter.started >= meter.duration) break;
        if (run.stopped) throw CANCELLED;
        let chunk;
        try {
          chunk = await read();
        } catch (error) {
          if (run.stopped) throw CANCELLED;
          if (performance.now() >= deadline) break;
          throw String(error.message || error);
        }
        if (chunk.done) {
          ended = true;
          break;
        }
        const count = Math.min(chunk.value.byteLength, size - got);
        got += count;
        meter.bytes += count;
        const secs = (performance.now() - bodyStarted) / 1000;
        meter.report(false, secs > 0 ? (got * 8) / (secs * 1e6) : 0);
      }
    } finally {
      reader.cancel().catch(() => {});
      answer.part.done();
    }
    const timed = await downloadMs(run, url, answer, ended || got >= size, overhead + performance.now() - bodyStarted);
    if (timed.byPage) meter.pageClockTimes += 1;
    meter.record(got, timed.ms);
    return timed.ms;
  };
}

export function makePayload() {
  const payload = new Uint8Array(PAYLOAD_BYTES);
  for (let at = 0; at < PAYLOAD_BYTES; at += 65536) crypto.getRandomValues(payload.subarray(at, at + 65536));
  return payload;
}

// The bodies of a phase, one per size of its schedule, all built when the phase begins; each is
// the payload repeated, as the program's bodies are. The payload goes to the browser once, as a
// Blob, and each body is made of references to it. A body built from the bytes themselves is
// copied whole to the browser's side (86 MB for the schedule), and the first request with it
// waits for that copy, which would count as sending time.
export function uploadBodies(payload, schedule) {
  const block = new Blob([payload]);
  const bodies = new Map();
  for (const [size] of schedule) {
    const parts = [];
    for (let left = size; left > 0; left -= PAYLOAD_BYTES) parts.push(left >= PAYLOAD_BYTES ? block : block.slice(0, left));
    bodies.set(size, new Blob(parts, { type: 'application/octet-stream' }));
  }
  return (size) => bodies.get(size);
}

// An upload's time, as the browser's network side saw it: from when it began to send the request
// on its connection to when the answer's head arrived. The page's own clock would count more on
// both ends: a browser may read a large body in before any of it goes out (Firefox takes about
// 6 ms a megabyte, a sixth of the time a body takes at 1 Gbit/s), and the page hears of the head
// only after it has been handed across, some milliseconds later on a busy machine. Without this
// request's timing entry, the time from `began`, before the send, to when the page heard of the
// head (`heard`), a little long, and `byPage` says so.
function uploadHeadMs(began, heard) {
  const entry = timings.take('/__up', began);
  if (entry && entry.responseStart >= began) {
    const sent = entry.requestStart >= began && entry.requestStart <= entry.responseStart ? entry.requestStart : began;
    return { ms: entry.responseStart - sent, byPage: false };
  }
  return { ms: heard - began, byPage: true };
}

// One upload request with XMLHttpRequest, whose progress events say how much of a body cut off by
// the budget got out. Returns the request's time in ms.
export function uploadRequest(run, meter, payload) {
  const bodyOf = uploadBodies(payload, UPLOAD_SCHEDULE);
  return async (size, deadline) => {
    const body = bodyOf(size);
    const slotStarted = performance.now();
    let sent = 0;
    try {
      const answer = await sendWithBackoff(run, 'Upload', deadline, '/__up', () => new Promise((resolve, reject) => {
        sent = 0;
        const xhr = new XMLHttpRequest();
        const began = performance.now();
        let head = 0;
        const timer = setTimeout(() => xhr.abort(), Math.max(1, deadline - performance.now()));
        const abort = () => xhr.abort();
        run.live.add(abort);
        const finish = () => {
          clearTimeout(timer);
          run.live.delete(abort);
        };
        xhr.upload.onprogress = (event) => { sent = event.loaded; };
        xhr.onreadystatechange = () => {
          if (xhr.readyState === XMLHttpRequest.HEADERS_RECEIVED && head === 0) head = performance.now();
        };
        xhr.onload = () => {
          finish();
          resolve({ status: xhr.status, reason: xhr.statusText, retryAfter: xhr.getResponseHeader('retry-after'),
            ...uploadHeadMs(began, head || performance.now()) });
        };
        xhr.onerror = xhr.onabort = xhr.ontimeout = () => {
          finish();
          reject(new Error('upload'));
        };
        xhr.open('POST', '/__up');
        xhr.setRequestHeader('content-type', 'application/octet-stream');
        xhr.send(body);
      }));
      meter.bytes += size;
      if (answer.byPage) meter.pageClockTimes += 1;
      meter.record(size, answer.ms);
      return answer.ms;
    } catch (text) {
      // What the browser says it sent of a body cut off is what its own buffers and the socket's
      // took, ahead of what crossed the link by as much as they hold (7.2 MB in 2.5 s over a
      // 20 Mbit/s uplink): it counts as moved, but as a rate only in a phase that has no other.
      if (text === PHASE_DONE) {
        meter.bytes += sent;
        if (sent > 0 && meter.samples.length === 0) meter.record(sent, performance.now() - slotStarted, size);
      }
      throw text;
    }
  };
}
