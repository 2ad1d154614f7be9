// The browser's timing entries of the page's requests, kept as an observer hears of them. The
// page reads them here, never in the browser's timing buffer: a clear of that buffer could take an
// entry between the browser filing it and the page reading it (a browser may file it a task before
// the request's end reaches the page), and a full buffer takes no more.
const ENTRY_POLL_MS = 2;

export class Timings {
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
  // As `take`, for an entry the browser may file a moment after the page has what it needs: Firefox
  // files a download's entry only once its page process hears that the response ended, which may
  // come after the page has read the body's last bytes. Waits up to `withinMs` for it, unless
  // `givenUp()` says to stop.
  async takeSoon(url, since, withinMs, givenUp) {
    const until = performance.now() + withinMs;
    for (;;) {
      const entry = this.take(url, since);
      if (entry || givenUp() || performance.now() >= until) return entry;
      await new Promise((resolve) => setTimeout(resolve, ENTRY_POLL_MS));
    }
  }
  // At a run's start: the entries nobody took, those of the transfers among them, go.
  forget() {
    this.byName.clear();
  }
}

export const timings = new Timings();
