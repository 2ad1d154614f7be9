// The name a run is kept under in the server's history: what the person typed once on this
// browser, else the browser's own family and platform.

const DEVICE_KEY = 'brisklane.device';
// The server keeps a name of at most 64 bytes of UTF-8; the field holds as many characters.
export const DEVICE_MAX_CHARS = 64;
const DEVICE_MAX_BYTES = 64;

// `name` without surrounding spaces, cut to whole characters within the server's bytes.
export function deviceText(name) {
  const encoder = new TextEncoder();
  let kept = '';
  let bytes = 0;
  for (const character of name.trim()) {
    bytes += encoder.encode(character).length;
    if (bytes > DEVICE_MAX_BYTES) break;
    kept += character;
  }
  return kept.trim();
}

// Checked in order: each browser's token comes before those of the browsers it names itself after
// (Edge and Opera say Chrome, Chrome says Safari).
const FAMILIES = [
  [/\bEdgA?\/|\bEdgiOS\//, 'Edge'], [/\bOPR\/|\bOPiOS\//, 'Opera'], [/\bSamsungBrowser\//, 'Samsung Internet'],
  [/\bFirefox\/|\bFxiOS\//, 'Firefox'], [/\bHeadlessChrome\//, 'Headless Chrome'], [/\bChromium\//, 'Chromium'],
  [/\bChrome\/|\bCriOS\//, 'Chrome'], [/\bVersion\/[\d.]+.*\bSafari\//, 'Safari'],
];
const PLATFORMS = [
  [/\bAndroid\b/, 'Android'], [/\biPhone\b|\biPod\b/, 'iOS'], [/\biPad\b/, 'iPadOS'], [/\bCrOS\b/, 'ChromeOS'],
  [/\bWindows\b/, 'Windows'], [/\bMacintosh\b|\bMac OS X\b/, 'macOS'], [/\bLinux\b|\bX11\b/, 'Linux'],
];

const firstMatch = (table, text) => (table.find(([pattern]) => pattern.test(text)) || [null, null])[1];

// "Firefox on Android", from a user-agent text; what it cannot tell reads "Browser" or goes.
export function browserDevice(userAgent) {
  const family = firstMatch(FAMILIES, userAgent) || 'Browser';
  const platform = firstMatch(PLATFORMS, userAgent);
  return platform ? `${family} on ${platform}` : family;
}

// Storage may be off (a private window, a policy); the name is then the browser's for this visit.
export function savedDevice() {
  try {
    return localStorage.getItem(DEVICE_KEY) || '';
  } catch (ignored) {
    return '';
  }
}

export function saveDevice(name) {
  const kept = deviceText(name);
  try {
    if (kept) localStorage.setItem(DEVICE_KEY, kept);
    else localStorage.removeItem(DEVICE_KEY);
  } catch (ignored) {
    // As above: without storage the name lasts as long as the page.
  }
  return kept;
}

export const deviceName = (typed) => deviceText(typed) || browserDevice(navigator.userAgent);
