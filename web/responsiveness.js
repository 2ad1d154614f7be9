// The working-conditions stage.

import { probeOnce } from './latency.js';
import { PAYLOAD_BYTES, makePayload } from './phases.js';
import { CANCELLED, downloadUrl, fetchPart, sleep, statusText, waitWithCancel } from './requests.js';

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

export async function measureResponsiveness(run, show, partial) {
  const largeBytes = await largeDownloadBytes(run);
  const block = new Blob([makePayload()]);
  const payload = new Blob(Array(UPLOAD_LOAD_BYTES / PAYLOAD_BYTES).fill(block));
  show.status('Measuring responsiveness (download)...');
  partial.working.download = await measureDirection(run, false, largeBytes, payload, show.working);
  show.status('Measuring responsiveness (upload)...');
  partial.working.upload = await measureDirection(run, true, largeBytes, payload, show.working);
}
