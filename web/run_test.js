// One whole run, stage after stage.

import { measureLatency } from './latency.js';
import { DOWNLOAD_SCHEDULE, PhaseMeter, UPLOAD_SCHEDULE, downloadRequest, makePayload, phaseWithProbes, uploadRequest }
  from './phases.js';
import { measureResponsiveness } from './responsiveness.js';

// Fills `partial` as each stage finishes, so that a run that is stopped or fails keeps what it
// measured, as the command line does: the latency, then each phase's figures, then the stage's.
export async function runTest(run, show, partial) {
  show.status('Measuring latency...');
  const { latency, jitter } = await measureLatency(run);
  Object.assign(partial, { latency, jitter });

  show.status('Testing download...');
  const down = new PhaseMeter('Download', run.seconds, show.progress);
  const downloadLoaded = await phaseWithProbes(run, down, DOWNLOAD_SCHEDULE, downloadRequest(run, down), false);
  Object.assign(partial, { download: down.rate(), downloadBytes: down.bytes, downloadLoaded,
    downloadPageClockTimes: down.pageClockTimes });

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
export function emptyResults(startedAt) {
  return { startedAt, server: location.origin, latency: null, jitter: null, download: null, downloadBytes: null,
    downloadLoaded: null, downloadPageClockTimes: 0, upload: null, uploadBytes: null, uploadLoaded: null, uploadPageClockTimes: 0,
    working: { asked: false, download: null, upload: null }, error: null };
}
