// Brisklane in a browser: the program's measurement run against the server this page came from,
// with the program's schedules, rules and number formats.
'use strict';

const DOWNLOAD_SCHEDULE = [[100000, 10], [1000000, 8], [10000000, 6], [25000000, 4], [100000000, 3], [250000000, 2]];
const UPLOAD_SCHEDULE = [[100000, 8], [1000000, 6], [10000000, 4], [25000000, 4], [50000000, 3]];
const MEASURED_PROBES = 20;
const PROBE_PAUSE_MS = 50;
const REPORT_EVERY_MS = 250;
const SLOW_REQUEST_MS = 1000;
const SAMPLE_MIN_MS = 10;
const BURST_PROOF_FACTOR = 10;
const LOADED_PROBE_EVERY_MS = 400;
const LOADED_MIN_SAMPLES = 3;
const PAYLOAD_BYTES = 1048576;
const READ_BYTES = 1048576;
const ATTEMPTS_PER_REQUEST = 3;
const FIRST_FALLBACK_WAIT_SECS = 1;
const LARGEST_RETRY_AFTER = 0xffffffffffffffffn;
// A browser's timer fires at once when asked for more than this.
const LONGEST_TIMER_MS = 2147483647;
const CANCELLED = 'Cancelled';
const PHASE_DONE = 'Phase duration reached';

// ---- Number formats -------------------------------------------------------------------------

// `value` with `places` decimals, rounded on its exact binary value, an exact half to the even
// digit (toFixed alone sends halves up).
function fixed(value, places) {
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

const formatLatency = (ms) => fixed(ms, 0) + ' ms';
const formatRate = (mbps) => fixed(mbps, 2) + ' Mbps';
const formatJitter = (ms) => fixed(ms, 1);
function formatBytes(count) {
  const mb = count * Math.pow(2, -20);
  if (mb >= 1024) return fixed(mb * Math.pow(2, -10), 2) + ' GB';
  return fixed(mb, 1) + ' MB';
}
// Elapsed seconds from the 32-bit value, as the window's progress bar takes them.
const formatSeconds = (secs) => fixed(Math.fround(secs), 1);

// ---- Statistics -----------------------------------------------------------------------------

function percentile(samples, p) {
  if (samples.length === 0) return 0;
  const s = samples.slice().sort((a, b) => a - b);
  const index = p * (s.length - 1);
  const lo = Math.floor(index);
  const hi = Math.ceil(index);
  return s[lo] + (index - lo) * (s[hi] - s[lo]);
}

function meanSuccessiveDifference(samples) {
  let sum = -0;
  for (let i = 1; i < samples.length; ++i) sum += Math.abs(samples[i] - samples[i - 1]);
  return sum / (samples.length - 1);
}

// The server's own time for an answer, in milliseconds, from its server-timing header.
function serverMs(header) {
  if (!header || /[^\t\x20-\x7e]/.test(header)) return 0;
  const pairs = [];
  for (const entry of header.split(',')) {
    const pieces = entry.split(';');
    const name = pieces[0].replace(/^[ \t]+|[ \t]+$/g, '').replace(/[A-Z]/g, (c) => c.toLowerCase());
    const dur = pieces.slice(1).map((p) => p.replace(/^[ \t]+|[ \t]+$/g, '')).find((p) => p.startsWith('dur='));
    if (dur === undefined) continue;
    const text = dur.slice(4);
    if (!/^[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?$|^[+-]?(inf|infinity|nan)$/i.test(text)) continue;
    pairs.push([name, Number(text.replace(/inf(inity)?/i, 'Infinity').replace(/nan/i, 'NaN'))]);
  }
  if (pairs.length === 0) return 0;
  const total = pairs.find(([name]) => name === 'cfreqdur' || name === 'cfrequestduration');
  let x = -0;
  if (total) x = total[1];
  else for (const [name, value] of pairs) if (name.startsWith('cfspeed')) x += value;
  return x > 0.01 && Number.isFinite(x) ? x : 0;
}

// ---- Requests -------------------------------------------------------------------------------

function cacheBuster() {
  const words = crypto.getRandomValues(new Uint32Array(2));
  return ((BigInt(words[0]) << 32n) | BigInt(words[1])).toString();
}

const downloadUrl = (size) => `/__down?bytes=${size}&cb=${cacheBuster()}`;
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

const REASONS = { 429: 'Too Many Requests', 503: 'Service Unavailable' };
function statusText(status, reason) {
  return `${status} ${reason || REASONS[status] || '<unknown status code>'}`;
}

// The whole seconds a retry-after value asks for, or null where it gives none (absent, a date, a
// sign other than "+", more than 64 bits hold), as the program reads it.
function retryAfterSeconds(value) {
  if (value === null || value === undefined || /[^\t\x20-\x7e]/.test(value)) return null;
  const match = /^[\t ]*\+?([0-9]+)[\t ]*$/.exec(value);
  if (!match || BigInt(match[1]) > LARGEST_RETRY_AFTER) return null;
  return Number(match[1]);
}

// One run's shared state: the Stop switch, and everything in flight that Stop must end.
class Run {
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
function waitWithCancel(run, secs) {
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
async function sendWithBackoff(run, label, deadline, url, attempt) {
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
function fetchPart(run, url, deadline, credentials = 'same-origin') {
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

// ---- Latency ----------------------------------------------------------------------------------

// The browser's timing entries of the page's requests, kept as an observer hears of them. The
// page reads them here, never in the browser's timing buffer: a clear of that buffer could take an
// entry between the browser filing it and the page reading it (a browser may file it a task before
// the request's end reaches the page), and a full buffer takes no more.
class Timings {
  constructor() {
    this.byName = new Map();
    this.observer = new PerformanceObserver((list) => this.keep(list.getEntries()));
    this.observer.observe({ type: 'resource' });
  }
  keep(entries) {
    for (const entry of entries) {
      const kept = this.byName.get(entry.name);
      if (kept) kept.push(entry);
      else this.byName.set(entry.name, [entry]);
    }
    // Nothing reads the buffer any more; emptied as entries come, it never fills.
    performance.clearResourceTimings();
  }
  // The latest entry of `url` that began at `since` or later, if any; every entry of that URL goes.
  take(url, since) {
    this.keep(this.observer.takeRecords());
    const name = new URL(url, location.href).href;
    const entries = this.byName.get(name) || [];
    this.byName.delete(name);
    return entries.filter((entry) => entry.startTime >= since).pop();
  }
  // At a run's start: the entries nobody took, those of the transfers among them, go.
  forget() {
    this.byName.clear();
  }
}

const timings = new Timings();

// Time from the request going out to the answer's head, less the server's own time, in ms. The
// browser's resource timing gives the request's own span on the connection; where it gives
// none, the promise's own span is the nearest. `credentials` as for `fetchPart`.
async function probeOnce(run, label, credentials = 'same-origin') {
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

async function measureLatency(run) {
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
class LoadedProbe {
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

// ---- Transfer phases --------------------------------------------------------------------------

class PhaseMeter {
  constructor(phase, seconds, onReport) {
    this.phase = phase;
    this.duration = seconds * 1000;
    this.started = performance.now();
    this.lastReport = this.started;
    this.samples = [];
    this.sampled = [];
    this.busy = 0;
    this.bytes = 0;
    // Upload requests timed by the page's own clock for want of a timing entry.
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
async function phaseWithProbes(run, meter, schedule, request, reportEach) {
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
function bodyReader(body, buffer) {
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
  const part = fetchPart(run, url, deadline);
  const began = performance.now();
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

// One download request: the body is read as it arrives, and what arrived when the budget ran out
// counts. Returns the request's time in ms.
function downloadRequest(run, meter) {
  const buffer = { current: new ArrayBuffer(READ_BYTES) };
  return async (size, deadline) => {
    const url = downloadUrl(size);
    const answer = await sendWithBackoff(run, 'Download', deadline, url, () => downloadAttempt(run, url, deadline));
    const overhead = Math.max(0, performance.now() - answer.began - serverMs(answer.response.headers.get('server-timing')));
    const bodyStarted = performance.now();
    const { reader, read } = bodyReader(answer.response.body, buffer);
    let got = 0;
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
        if (chunk.done) break;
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
    const ms = overhead + performance.now() - bodyStarted;
    meter.record(got, ms);
    return ms;
  };
}

function makePayload() {
  const payload = new Uint8Array(PAYLOAD_BYTES);
  for (let at = 0; at < PAYLOAD_BYTES; at += 65536) crypto.getRandomValues(payload.subarray(at, at + 65536));
  return payload;
}

// The bodies of a phase, one per size of its schedule, all built when the phase begins; each is
// the payload repeated, as the program's bodies are. The payload goes to the browser once, as a
// Blob, and each body is made of references to it. A body built from the bytes themselves is
// copied whole to the browser's side (86 MB for the schedule), and the first request with it
// waits for that copy, which would count as sending time.
function uploadBodies(payload, schedule) {
  const block = new Blob([payload]);
  const bodies = new Map();
  for (const [size] of schedule) {
    const parts = [];
    for (let left = size; left > 0; left -= PAYLOAD_BYTES) parts.push(left >= PAYLOAD_BYTES ? block : block.slice(0, left));
    bodies.set(size, new Blob(parts, { type: 'application/octet-stream' }));
  }
  return (size) => bodies.get(size);
}

// Time from `began` to the upload's answer head, as the browser's network side saw the head
// arrive: the page hears of it only after it has been handed across, some milliseconds later on a
// busy machine, and those would count as sending time. Without this request's timing entry, the
// time the page heard of it (`heard`), a little long, and `byPage` says so.
function uploadHeadMs(began, heard) {
  const entry = timings.take('/__up', began);
  if (entry && entry.responseStart >= began) return { ms: entry.responseStart - began, byPage: false };
  return { ms: heard - began, byPage: true };
}

// One upload request with XMLHttpRequest, whose progress events say how much of a body cut off by
// the budget got out. Returns the request's time in ms.
function uploadRequest(run, meter, payload) {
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
      if (text === PHASE_DONE) {
        meter.bytes += sent;
        if (sent > 0) meter.record(sent, performance.now() - slotStarted, size);
      }
      throw text;
    }
  };
}

// ---- Responsiveness under working conditions --------------------------------------------------

// The command line's stage, as near as a browser comes: per direction, download first, load
// connections that each keep one large transfer going (one at first, one more each second while
// their goodput still grows), and probes beside them, a second apart at the most.
const STAGE_SECS = 12;
const STAGE_INTERVAL_MS = 1000;
const STAGE_MAD = 4;
const STAGE_SDT = 0.05;
const STAGE_TMP = 0.95;
// A browser keeps at most six connections to a host for requests of one kind: the load takes the
// six of requests with credentials, the probes one of those without.
const STAGE_MAX_CONNECTIONS = 6;
// One probe at a time, at most ten a second: a browser cannot open a fresh connection for each,
// so a probe is a small GET on an idle connection of its own, which waits in the same queue.
const STAGE_PROBE_EVERY_MS = 100;
const UPLOAD_LOAD_BYTES = 256 * PAYLOAD_BYTES;
const FAIR_RPM = 300;
const GOOD_RPM = 1000;

function movingAverage(values) {
  const last = values.slice(-STAGE_MAD);
  return last.length === 0 ? 0 : last.reduce((sum, v) => sum + v, 0) / last.length;
}

function isStable(averages) {
  if (averages.length < STAGE_MAD) return false;
  const last = averages.slice(-STAGE_MAD);
  const current = last[last.length - 1];
  if (!(current > 0)) return false;
  const mean = last.reduce((sum, v) => sum + v, 0) / last.length;
  const spread = Math.sqrt(last.reduce((sum, v) => sum + (v - mean) * (v - mean), 0) / last.length);
  return spread < STAGE_SDT * current;
}

// The mean of the lowest 95% of `samples`: the slowest few stand for losses, not for the queue.
function trimmedMean(samples) {
  if (samples.length === 0) return null;
  const kept = samples.slice().sort((a, b) => a - b).slice(0, Math.ceil(samples.length * STAGE_TMP));
  return kept.reduce((sum, v) => sum + v, 0) / kept.length;
}

const rpmWord = (rpm) => (rpm < FAIR_RPM ? 'Poor' : rpm <= GOOD_RPM ? 'Fair' : 'Good');
function verdictSentence(word) {
  if (word === 'Poor') return 'When full, the link stalls calls and games (bufferbloat).';
  if (word === 'Fair') return 'When full, the link slows calls and games down.';
  return 'The link stays quick when full.';
}

// The largest download the server allows one request, from its discovery document.
async function largeDownloadBytes(run) {
  const part = fetchPart(run, '/.well-known/nq', null);
  try {
    const response = await part.response;
    if (!response.ok) throw `Responsiveness failed: HTTP ${statusText(response.status, response.statusText)}`;
    const document = await response.json();
    const bytes = Number(new URL(document.urls.large_download_url).searchParams.get('bytes'));
    if (!(bytes > 0)) throw 'Responsiveness failed: the discovery document names no large download';
    return bytes;
  } catch (failure) {
    if (run.stopped) throw CANCELLED;
    throw typeof failure === 'string' ? failure : 'Responsiveness failed: the discovery document cannot be read';
  } finally {
    part.done();
  }
}

// One direction's load: connections that each keep a transfer going until `end`, counting the
// bytes as they arrive (a download) or as the browser reports them sent (an upload). The upload's
// count runs ahead of the link by what the connections' send buffers hold, so its capacity reads
// high on a slow uplink. Bodies small enough to count when the server has them all would cut the
// load short between bodies and let the queue drain, which is what the stage measures.
class Load {
  constructor(run, upload, largeBytes, payload) {
    this.run = run;
    this.upload = upload;
    this.largeBytes = largeBytes;
    this.payload = payload;
    this.bytes = 0;
    this.connections = 0;
    this.ended = false;
    this.failures = 0;
    this.aborts = new Set();
  }
  add() {
    ++this.connections;
    if (this.upload) this.keepUploading();
    else this.keepDownloading();
  }
  async keepDownloading() {
    while (!this.ended && !this.run.stopped) {
      const controller = new AbortController();
      const abort = () => controller.abort();
      this.run.live.add(abort);
      this.aborts.add(abort);
      try {
        const response = await fetch(downloadUrl(this.largeBytes),
          { cache: 'no-store', credentials: 'same-origin', signal: controller.signal });
        if (!response.ok) throw response.status;
        const reader = response.body.getReader();
        for (;;) {
          const { done, value } = await reader.read();
          if (done || this.ended) break;
          this.bytes += value.byteLength;
        }
      } catch (ignored) {
        // A load connection that fails is replaced, as in the program, after a pause that keeps a
        // server that refuses from being asked again and again.
        if (!this.ended) ++this.failures;
      } finally {
        this.run.live.delete(abort);
        this.aborts.delete(abort);
        controller.abort();
      }
      if (this.failures > 0 && !this.ended) await sleep(100);
    }
  }
  keepUploading() {
    if (this.ended || this.run.stopped) return;
    const xhr = new XMLHttpRequest();
    let sent = 0;
    const abort = () => xhr.abort();
    this.run.live.add(abort);
    this.aborts.add(abort);
    xhr.open('POST', '/__up');
    xhr.setRequestHeader('content-type', 'application/octet-stream');
    xhr.upload.onprogress = (event) => {
      if (!this.ended) this.bytes += event.loaded - sent;
      sent = event.loaded;
    };
    xhr.onloadend = () => {
      this.run.live.delete(abort);
      this.aborts.delete(abort);
      const ok = xhr.status >= 200 && xhr.status < 300;
      if (!this.ended && !ok) ++this.failures;
      // After a failure, a pause that keeps a server that refuses from being asked again and again.
      if (ok) this.keepUploading();
      else if (!this.ended) setTimeout(() => this.keepUploading(), 100);
    };
    xhr.send(this.payload);
  }
  end() {
    this.ended = true;
    for (const abort of this.aborts) abort();
  }
}

// Probes beside the load, one at a time on a connection of their own, each a sample in ms.
class StageProbes {
  constructor(run) {
    this.run = run;
    this.samples = [];
    this.ended = false;
    this.next();
  }
  async next() {
    while (!this.ended && !this.run.stopped) {
      const began = performance.now();
      try {
        const sample = await probeOnce(this.run, 'Responsiveness', 'omit');
        if (!this.ended) this.samples.push({ at: performance.now(), ms: sample });
      } catch (ignored) {
        // Dropped: a probe that fails while the link is full is no figure.
      }
      const wait = began + STAGE_PROBE_EVERY_MS - performance.now();
      if (wait > 0) await sleep(wait);
    }
  }
  since(at) {
    return this.samples.filter((sample) => sample.at >= at).map((sample) => sample.ms);
  }
  end() {
    this.ended = true;
  }
}

async function measureDirection(run, upload, largeBytes, payload, progress) {
  const load = new Load(run, upload, largeBytes, payload);
  const probes = new StageProbes(run);
  const intervalRates = [];
  const capacities = [];
  const rpms = [];
  const starts = [];
  let figures = null;
  try {
    load.add();
    for (let interval = 1; interval <= STAGE_SECS; ++interval) {
      starts.push(performance.now());
      const before = load.bytes;
      if (!(await waitWithCancel(run, STAGE_INTERVAL_MS / 1000))) throw CANCELLED;
      intervalRates.push(((load.bytes - before) * 8) / 1e6 / (STAGE_INTERVAL_MS / 1000));
      capacities.push(movingAverage(intervalRates));
      const window = probes.since(starts[Math.max(0, starts.length - STAGE_MAD)]);
      const latency = trimmedMean(window);
      const rpm = latency !== null && latency > 0 ? 60000 / latency : null;
      if (rpm !== null) rpms.push(rpm);
      const saturated = isStable(capacities);
      const settled = saturated && isStable(rpms);
      const confidence = interval < STAGE_MAD ? 'Low' : settled ? 'High' : 'Medium';
      figures = { direction: upload ? 'upload' : 'download', capacity: capacities[capacities.length - 1],
        connections: load.connections, rpm, workingLatency: rpm === null ? null : 60000 / rpm, confidence };
      progress({ ...figures, intervals: interval, limit: STAGE_SECS });
      if (load.bytes === 0 && load.failures > 0 && interval >= 2) {
        throw 'Responsiveness failed: no load connection could be kept';
      }
      if (settled) break;
      if (!saturated && load.connections < STAGE_MAX_CONNECTIONS) load.add();
    }
    return figures;
  } finally {
    load.end();
    probes.end();
  }
}

async function measureResponsiveness(run, show, partial) {
  const largeBytes = await largeDownloadBytes(run);
  const block = new Blob([makePayload()]);
  const payload = new Blob(Array(UPLOAD_LOAD_BYTES / PAYLOAD_BYTES).fill(block));
  show.status('Measuring responsiveness (download)...');
  partial.working.download = await measureDirection(run, false, largeBytes, payload, show.working);
  show.status('Measuring responsiveness (upload)...');
  partial.working.upload = await measureDirection(run, true, largeBytes, payload, show.working);
}

// ---- The whole run ----------------------------------------------------------------------------

// Fills `partial` as each stage finishes, so that a run that is stopped or fails keeps what it
// measured, as the command line does: the latency, then each phase's figures, then the stage's.
async function runTest(run, show, partial) {
  show.status('Measuring latency...');
  const { latency, jitter } = await measureLatency(run);
  Object.assign(partial, { latency, jitter });

  show.status('Testing download...');
  const down = new PhaseMeter('Download', run.seconds, show.progress);
  const downloadLoaded = await phaseWithProbes(run, down, DOWNLOAD_SCHEDULE, downloadRequest(run, down), false);
  Object.assign(partial, { download: down.rate(), downloadBytes: down.bytes, downloadLoaded });

  show.status('Testing upload...');
  const up = new PhaseMeter('Upload', run.seconds, show.progress);
  const payload = makePayload();
  const uploadLoaded = await phaseWithProbes(run, up, UPLOAD_SCHEDULE, uploadRequest(run, up, payload), true);
  Object.assign(partial, { upload: up.rate(), uploadBytes: up.bytes, uploadLoaded,
    uploadPageClockTimes: up.pageClockTimes });

  if (run.responsiveness) await measureResponsiveness(run, show, partial);
  return partial;
}

// A new run's results: nothing measured yet.
function emptyResults(startedAt) {
  return { startedAt, server: location.origin, latency: null, jitter: null, download: null, downloadBytes: null,
    downloadLoaded: null, upload: null, uploadBytes: null, uploadLoaded: null, uploadPageClockTimes: 0,
    working: { asked: false, download: null, upload: null }, error: null };
}

// ---- The page ---------------------------------------------------------------------------------

const $ = (id) => document.getElementById(id);

const known = (value, format) => (value === null ? 'n/a' : format(value));

function summaryLine(r) {
  const parts = [];
  if (r.jitter !== null) parts.push(`Jitter: ${formatJitter(r.jitter)} ms`);
  if (r.downloadBytes !== null) {
    let moved = `Data moved: ${formatBytes(r.downloadBytes)} down`;
    if (r.uploadBytes !== null) moved += ` / ${formatBytes(r.uploadBytes)} up`;
    parts.push(moved);
  }
  return parts.join('  \u00b7  ');
}

const loadedNote = (ms) => (ms === null ? '' : `Loaded latency ${formatLatency(ms)} (one connection)`);
const formatRpm = (rpm) => fixed(rpm, 0) + ' RPM';

// The stage's row, as the window words it: the word from the less responsive direction.
function workingRow(r) {
  const sides = [r.working.download, r.working.upload];
  const rpms = sides.filter((side) => side && side.rpm !== null).map((side) => side.rpm);
  const word = rpms.length === 0 ? null : rpmWord(Math.min(...rpms));
  const rpmSide = (side, name) => `${side && side.rpm !== null ? formatRpm(side.rpm) : 'n/a'} ${name}`;
  const latencySide = (side, name) =>
    `${side && side.workingLatency !== null ? formatLatency(side.workingLatency) : 'n/a'} ${name}`;
  const idle = r.latency === null ? '' : ` (idle: ${formatLatency(r.latency)})`;
  const confidence = (side) => (side ? side.confidence : 'n/a');
  return {
    word,
    rpms: `${rpmSide(r.working.download, 'down')} / ${rpmSide(r.working.upload, 'up')}`,
    capacity: (side) => (side ? formatRate(side.capacity) : 'n/a'),
    connections: (side) => (side ? `over ${side.connections} connection${side.connections === 1 ? '' : 's'}` : 'not measured'),
    summary: `Working latency: ${latencySide(r.working.download, 'down')} / ${latencySide(r.working.upload, 'up')}${idle}`
      + `  \u00b7  Confidence: ${confidence(r.working.download)} / ${confidence(r.working.upload)}`,
    verdict: word === null ? '' : verdictSentence(word),
  };
}

// One line to paste anywhere: when, against which server, and every figure the run has, each
// loaded latency said to be one connection's.
function copyLine(r) {
  const when = new Date(r.startedAt).toISOString().replace(/\.\d+Z$/, 'Z');
  const loaded = (ms) => (ms === null ? '' : ` (loaded latency ${formatLatency(ms)}, one connection)`);
  const parts = [];
  if (r.latency !== null) parts.push(`latency ${formatLatency(r.latency)}`, `jitter ${formatJitter(r.jitter)} ms`);
  if (r.download !== null) parts.push(`download ${formatRate(r.download)}${loaded(r.downloadLoaded)}`);
  if (r.upload !== null) parts.push(`upload ${formatRate(r.upload)}${loaded(r.uploadLoaded)}`);
  if (r.downloadBytes !== null) {
    parts.push(`data moved ${formatBytes(r.downloadBytes)} down`
      + (r.uploadBytes === null ? '' : ` / ${formatBytes(r.uploadBytes)} up`));
  }
  if (r.working.download) {
    const row = workingRow(r);
    parts.push(`responsiveness ${row.word || 'n/a'}: ${row.rpms}`, row.summary.replace('Working latency: ', 'working latency ')
      .replace('  \u00b7  Confidence: ', ', confidence '));
  }
  return `Brisklane, ${when}, server ${r.server}: ${parts.join(', ')}${r.error ? ` (${r.error})` : ''}`;
}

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
