// The run's statistics, as the program takes them.

export function percentile(samples, p) {
  if (samples.length === 0) return 0;
  const s = samples.slice().sort((a, b) => a - b);
  const index = p * (s.length - 1);
  const lo = Math.floor(index);
  const hi = Math.ceil(index);
  return s[lo] + (index - lo) * (s[hi] - s[lo]);
}

export function meanSuccessiveDifference(samples) {
  let sum = -0;
  for (let i = 1; i < samples.length; ++i) sum += Math.abs(samples[i] - samples[i - 1]);
  return sum / (samples.length - 1);
}
