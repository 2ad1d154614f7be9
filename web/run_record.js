// A run of the test page as the server's history keeps it: the command line's export fields, each
// figure as the page showed it.

import { JITTER_PLACES, LATENCY_PLACES, RATE_PLACES, RPM_PLACES, shown } from './format.js';

const RUN_ID_BITS = (1n << 63n) - 1n;
// The server refuses a larger body; a failure text long enough to pass it is cut.
const LARGEST_BODY_BYTES = 4095;

// A random id, so that a result sent twice is kept once. Zero would read as no id.
export function randomRunId() {
  for (;;) {
    const id = crypto.getRandomValues(new BigUint64Array(1))[0] & RUN_ID_BITS;
    if (id !== 0n) return id.toString();
  }
}

const statusOf = (error) => (error === null ? 'done' : error === 'Cancelled' ? 'cancelled' : 'failed');
const latencyMs = (ms) => shown(ms, LATENCY_PLACES);
const rateMbps = (mbps) => shown(mbps, RATE_PLACES);

function workingFields(side, name) {
  return {
    [`${name}_capacity_mbps`]: side ? rateMbps(side.capacity) : null,
    [`${name}_connections`]: side ? side.connections : null,
    [`${name}_rpm`]: side ? shown(side.rpm, RPM_PLACES) : null,
    [`${name}_rpm_confidence`]: side ? side.confidence : null,
    [`${name}_working_latency_ms`]: side ? latencyMs(side.workingLatency) : null,
  };
}

// `r` is the page's results; the page measures no jitter beside a transfer.
export function runRecord(r, runId, probe, endedAt) {
  return {
    run_id: runId,
    started: new Date(r.startedAt).toISOString(),
    ended: new Date(endedAt).toISOString(),
    probe,
    status: statusOf(r.error),
    latency_ms: latencyMs(r.latency),
    jitter_ms: shown(r.jitter, JITTER_PLACES),
    download_mbps: rateMbps(r.download),
    upload_mbps: rateMbps(r.upload),
    download_bytes: r.downloadBytes,
    upload_bytes: r.uploadBytes,
    download_loaded_latency_ms: latencyMs(r.downloadLoaded),
    download_loaded_jitter_ms: null,
    upload_loaded_latency_ms: latencyMs(r.uploadLoaded),
    upload_loaded_jitter_ms: null,
    ...workingFields(r.working.download, 'download'),
    ...workingFields(r.working.upload, 'upload'),
    download_url: `${r.server}/__down`,
    upload_url: `${r.server}/__up`,
    error: r.error,
  };
}

// The record as the body of its request, its failure text cut to keep it within the server's size.
export function recordBody(record) {
  const bytes = (object) => new TextEncoder().encode(JSON.stringify(object)).length;
  let body = record;
  while (bytes(body) > LARGEST_BODY_BYTES && body.error) {
    body = { ...body, error: body.error.slice(0, Math.floor(body.error.length / 2)) };
  }
  return JSON.stringify(body);
}
