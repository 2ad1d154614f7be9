// The results' texts, as the window and the command line word them.

import { formatBytes, formatJitter, formatLatency, formatRate, formatRpm } from './format.js';

const FAIR_RPM = 300;
const GOOD_RPM = 1000;

export const rpmWord = (rpm) => (rpm < FAIR_RPM ? 'Poor' : rpm <= GOOD_RPM ? 'Fair' : 'Good');
export function verdictSentence(word) {
  if (word === 'Poor') return 'When full, the link stalls calls and games (bufferbloat).';
  if (word === 'Fair') return 'When full, the link slows calls and games down.';
  return 'The link stays quick when full.';
}

export function summaryLine(r) {
  const parts = [];
  if (r.jitter !== null) parts.push(`Jitter: ${formatJitter(r.jitter)} ms`);
  if (r.downloadBytes !== null) {
    let moved = `Data moved: ${formatBytes(r.downloadBytes)} down`;
    if (r.uploadBytes !== null) moved += ` / ${formatBytes(r.uploadBytes)} up`;
    parts.push(moved);
  }
  return parts.join('  \u00b7  ');
}

export const loadedNote = (ms) => (ms === null ? '' : `Loaded latency ${formatLatency(ms)} (one connection)`);

// The stage's row, as the window words it: the word from the less responsive direction.
export function workingRow(r) {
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
export function copyLine(r) {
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

