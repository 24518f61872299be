// One first-load measurement: a signed-in administrator opens the overview of BASE over an
// emulated slow link (1.6 Mbit/s each way, 150 ms latency) in Debian's Chromium, once with an
// empty cache (cold) and once more in the same profile (warm), each timed from the navigation's
// start to the overview's content (the node status and the subtitle naming the user) in the
// page's document, as the page's own clock sees it (the driver's polling, slow on a busy
// machine, is left out). Prints {"cold": ms, "warm": ms}.
//
// The page reports the content's time itself, through a binding, and the driver looks at the
// page only after that: Playwright's selector waits install its own script into the page, whose
// compilation and polling take the page's main thread during the load (about 60-100 ms of it
// here), which no user's browser spends. SELECTOR_WAITS=1 waits with selectors from the start,
// as this script did before, to compare the two.
//
//   node bench/web/first_load.mjs BASE COOKIE_JAR
//
// COOKIE_JAR is a curl cookie jar of a signed-in session. Only loopback bases are accepted.
// With TRACE=1 each visit's requests go to stderr, one a line: when each was sent and when it
// ended (ms from the navigation), its status, the bytes it took on the wire (0 from the cache)
// and its path, so the round trips on the way to the content can be counted.
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const require = createRequire(join(here, '..', '..', 'web', 'package.json'));
const { chromium } = require('playwright-core');

const [base, jar] = process.argv.slice(2);
if (!base || !jar || !/^http:\/\/127\.0\.0\.1:\d+$/.test(base)) {
  console.error('usage: first_load.mjs http://127.0.0.1:PORT COOKIE_JAR');
  process.exit(2);
}
const cookies = readFileSync(jar, 'utf8')
  .split('\n')
  .map((l) => l.replace(/^#HttpOnly_/, ''))
  .filter((l) => l && !l.startsWith('#'))
  .map((l) => l.split('\t'))
  .filter((f) => f.length >= 7)
  .map((f) => ({ name: f[5], value: f[6], domain: '127.0.0.1', path: '/' }));

const link = { offline: false, latency: 150, downloadThroughput: 200000, uploadThroughput: 200000 };

// Records the page's requests; the function returned prints them, marking the content's time.
function watch(cdp) {
  const reqs = new Map();
  cdp.on('Network.requestWillBeSent', (e) => {
    const path = e.request.url.replace(/^http:\/\/[^/]+/, '');
    reqs.set(e.requestId, { path, sent: e.timestamp, end: null, status: '', bytes: 0 });
  });
  cdp.on('Network.responseReceived', (e) => {
    const r = reqs.get(e.requestId);
    if (r) r.status = e.response.status;
  });
  cdp.on('Network.loadingFinished', (e) => {
    const r = reqs.get(e.requestId);
    if (r) Object.assign(r, { end: e.timestamp, bytes: e.encodedDataLength });
  });
  cdp.on('Network.loadingFailed', (e) => {
    const r = reqs.get(e.requestId);
    if (r) Object.assign(r, { end: e.timestamp, status: 'failed' });
  });
  return (contentMs) => {
    const list = [...reqs.values()];
    const t0 = Math.min(...list.map((r) => r.sent));
    const ms = (t) => (t === null ? '-' : String(Math.round((t - t0) * 1000)));
    console.error(`visit: content at ${contentMs} ms`);
    for (const r of list.sort((a, b) => a.sent - b.sent)) {
      console.error(`  ${ms(r.sent).padStart(5)} ${ms(r.end).padStart(5)} ${String(r.status).padStart(4)} ${String(r.bytes).padStart(7)} ${r.path}`);
    }
  };
}

const browser = await chromium.launch({
  executablePath: process.env.VT_CHROMIUM || '/usr/bin/chromium',
  headless: true,
  args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--disable-background-networking'],
});
try {
  const context = await browser.newContext({ viewport: { width: 1366, height: 768 } });
  await context.addCookies(cookies);
  let reported = () => {};
  await context.exposeBinding('__vtContentSeen', () => reported());
  // Notes the page's time when the content is first in the document, and says so.
  await context.addInitScript(() => {
    const look = () => {
      if (window.__vtContentAt !== undefined) return;
      const status = [...document.querySelectorAll('.stat-label')].some((e) => e.textContent.trim() === 'Node status');
      const user = [...document.querySelectorAll('.page-header p')].some((e) => e.textContent.includes('Signed in as'));
      if (status && user) {
        window.__vtContentAt = performance.now();
        window.__vtContentSeen();
      }
    };
    new MutationObserver(look).observe(document, { subtree: true, childList: true, characterData: true });
  });
  const open = async () => {
    const page = await context.newPage();
    const cdp = await context.newCDPSession(page);
    await cdp.send('Network.enable');
    await cdp.send('Network.emulateNetworkConditions', link);
    const trace = process.env.TRACE === '1' ? watch(cdp) : null;
    const seen = new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error('no overview content within 60 s')), 60000);
      reported = () => {
        clearTimeout(timer);
        resolve();
      };
    });
    seen.catch(() => {});
    await page.goto(`${base}/#/overview`, { waitUntil: 'commit', timeout: 60000 });
    if (process.env.SELECTOR_WAITS !== '1') await seen;
    await page.waitForSelector('.stat-label:text-is("Node status")', { timeout: 60000 });
    await page.waitForSelector('.page-header p:has-text("Signed in as")', { timeout: 60000 });
    const ms = Math.round(await page.evaluate(() => window.__vtContentAt ?? performance.now()));
    // Let the rest of the page (the probes, the charts) finish before the next visit.
    await page.waitForLoadState('networkidle', { timeout: 60000 }).catch(() => {});
    if (trace) trace(ms);
    await page.close();
    return ms;
  };
  const cold = await open();
  const warm = await open();
  console.log(JSON.stringify({ cold, warm }));
} finally {
  await browser.close();
}
