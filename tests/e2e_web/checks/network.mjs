// The network, fleet and observability views: mesh ingress is switched on through the settings
// against a fake coordinator on loopback, the administrator probes the token's three scopes and
// sees each authorized; the mesh certificate card, the fleet's capabilities and the panel log
// show. The settings are put back afterwards.
import { createServer } from 'node:http';

export const title = 'network: mesh ingress readiness and scope check, fleet, panel log';

// Answers as a coordinator that accepts the token: the list, an empty service refused as
// invalid, and no such service for the delete probe.
function fakeCoordinator(token) {
  const seen = [];
  const server = createServer((req, res) => {
    req.resume();
    req.on('end', () => {
      seen.push(`${req.method} ${req.url}`);
      const reply = (status, body) => {
        res.writeHead(status, { 'Content-Type': 'application/json' });
        res.end(body === undefined ? '' : JSON.stringify(body));
      };
      if (req.headers.authorization !== `Bearer ${token}`) return reply(401, { error: 'bad token' });
      if (req.method === 'GET') return reply(200, []);
      if (req.method === 'POST') return reply(400, { error: { message: 'name is required' } });
      return reply(404, { error: 'not found' });
    });
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => resolve({ server, seen, url: `http://127.0.0.1:${server.address().port}` }));
  });
}

export default async function ({ page, api, shot, expect, openView }) {
  const putSettings = async (body) => (await api('PUT', '/api/v1/settings', body)).status;
  const token = 'browser-check-token';
  const fc = await fakeCoordinator(token);
  try {
    await openView('network', 'Network');
    const on = await putSettings({
      mesh_ingress_enabled: true,
      mesh_coordinator_url: fc.url,
      mesh_api_token: token,
      mesh_peer_id: 'peer-browser',
    });
    expect(on === 200, `turning mesh ingress on answered ${on}`);
    await page.locator('button:text-is("Refresh")').click();
    const ingress = page.locator('section.card', { has: page.locator('h2:text-is("Mesh ingress")') });
    await ingress.locator('.badge:text-is("Ready")').waitFor();
    expect(!((await page.content()).includes(token)), 'the token appears in the page');

    await ingress.locator('button:text-is("Check the coordinator")').click();
    await ingress.locator('.notice-good:has-text("coordinator reachable and required ingress permissions are accepted")').waitFor();
    const states = await ingress.locator('.scope-table tbody tr .badge').allTextContents();
    expect(JSON.stringify(states) === JSON.stringify(['Authorized', 'Authorized', 'Authorized']), `scope states ${JSON.stringify(states)}`);
    expect(fc.seen.length === 3 && fc.seen[2].endsWith('__morvek_vantrell_authz_probe__'), `coordinator saw ${JSON.stringify(fc.seen)}`);
    const cert = page.locator('section.card', { has: page.locator('h2:text-is("Mesh certificate")') });
    await cert.locator('.badge').first().waitFor();
    await shot('network');

    await openView('fleet', 'Fleet');
    await page.locator('.fleet-caps .chip').first().waitFor();
    const caps = await page.locator('.fleet-caps .badge').allTextContents();
    expect(caps.includes('Mesh ingress'), `capabilities ${JSON.stringify(caps)}`);
    await shot('fleet');

    await openView('observability', 'Observability');
    // The panel log card shows the log's lines, or says in its own words that none is written
    // yet, never the node's bracketed note with the file's path.
    const card = page.locator('.panel-log');
    const log = card.locator('.panel-log-lines');
    await card.locator('.panel-log-lines, .state-empty').first().waitFor();
    const shown = ((await card.textContent()) ?? '').trim();
    expect(!shown.includes('[no panel log file found'), `the panel log card reads ${JSON.stringify(shown)}`);
    expect((await log.count()) === 0 ? shown.includes('The node has written no panel log yet.') : ((await log.textContent()) ?? '').length > 0, `the panel log card reads ${JSON.stringify(shown)}`);
    await shot('observability');
  } finally {
    const off = await putSettings({
      mesh_ingress_enabled: false,
      mesh_api_token_clear: true,
      mesh_coordinator_url: '',
      mesh_peer_id: '',
    });
    fc.server.close();
    expect(off === 200, `turning mesh ingress off answered ${off}`);
  }
}
