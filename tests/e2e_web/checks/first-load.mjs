// Opening the overview again in the same browser asks the node only for the index document (to
// revalidate it) and the first requests, all sent at once; the hashed scripts, style sheet and
// images come from the cache; each of the first requests is sent once, however many parts of
// the page read it; and the availability probes wait until the view has its own data. A latency
// is emulated on the page, so a request that waited for another one's reply shows as such.
export const title = 'a warm load of the overview sends its first requests at once and takes its files from the cache';

const first = ['/api/v1/auth/me', '/api/v1/policy', '/api/v1/health', '/readyz', '/api/v1/telemetry/live', '/api/v1/settings'];
// Some probes of the areas that have no health entry (offers.ts), asked once the view has its data.
const probes = ['/api/v1/projects', '/api/v1/services', '/api/v1/stacks', '/api/v1/backups'];

export default async function ({ page, baseURL, expect }) {
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Network.enable');
  await cdp.send('Network.emulateNetworkConditions', {
    offline: false,
    latency: 100,
    downloadThroughput: -1,
    uploadThroughput: -1,
  });
  let reqs = new Map();
  cdp.on('Network.requestWillBeSent', (e) => {
    const path = e.request.url.slice(baseURL.length).replace(/#.*$/, '');
    reqs.set(e.requestId, { path, method: e.request.method, sent: e.timestamp, end: null, cached: false });
  });
  const cached = (e) => {
    const r = reqs.get(e.requestId);
    if (r) r.cached = true;
  };
  cdp.on('Network.requestServedFromCache', cached);
  cdp.on('Network.responseReceived', (e) => {
    if (e.response.fromDiskCache || e.response.fromPrefetchCache) cached(e);
  });
  cdp.on('Network.loadingFinished', (e) => {
    const r = reqs.get(e.requestId);
    if (r) r.end = e.timestamp;
  });
  const open = async () => {
    reqs = new Map();
    await page.goto(`${baseURL}/#/overview`);
    await page.waitForSelector('.stat-label:text-is("Node status")');
    await page.waitForFunction(() => !document.body.innerText.includes('checking…'));
    await page.waitForLoadState('networkidle');
    return [...reqs.values()];
  };

  await open();
  await page.goto('about:blank');
  const warm = await open();

  const fromNode = warm.filter((r) => !r.cached).map((r) => r.path);
  const files = fromNode.filter((p) => p.startsWith('/assets/'));
  expect(files.length === 0, `files asked of the node again: ${files.join(' ')}`);
  expect(fromNode.filter((p) => p === '/').length === 1, `the index was not revalidated once: ${fromNode.join(' ')}`);

  const api = warm.filter((r) => r.method === 'GET' && !r.path.startsWith('/assets/') && r.path !== '/');
  for (const path of first) {
    const n = api.filter((r) => r.path === path).length;
    expect(n === 1, `${path} asked ${n} times during the load`);
  }
  const wave = api.filter((r) => first.includes(r.path));
  const lastSent = Math.max(...wave.map((r) => r.sent));
  const firstDone = Math.min(...wave.map((r) => r.end ?? Infinity));
  expect(lastSent < firstDone, `the first requests went out one after another: ${wave.map((r) => `${r.path} ${Math.round((r.sent - lastSent) * 1000)} ms`).join(', ')}`);

  const viewDone = Math.max(...wave.filter((r) => r.path !== '/api/v1/settings').map((r) => r.end ?? Infinity));
  const probed = api.filter((r) => probes.includes(r.path));
  expect(probed.length > 0, `no probe seen among ${api.map((r) => r.path).join(' ')}`);
  const early = probed.filter((r) => r.sent < viewDone);
  expect(early.length === 0, `probes sent before the view had its data: ${early.map((r) => r.path).join(' ')}`);
}
