// The navigation marks the areas whose part the node does not offer, as its health report
// tells; such an area's view says so without asking the area's routes.
export const title = 'the navigation marks the areas that the health report shows are not built';

// Navigation labels of areas that a health entry decides, with the entries that provide them.
const byHealth = {
  Docker: ['docker'],
  Databases: ['docker'],
  'E-mail': ['smtp', 'imap'],
  FTP: ['ftp'],
  'Cron jobs': ['cron'],
};
// The node's own views, never marked.
const own = ['Overview', 'Events', 'Security', 'Policy', 'Certificates', 'Audit trail', 'Users', 'Settings'];

export default async function ({ page, shot, expect, openView }) {
  await openView('overview', 'Overview');
  await page.waitForFunction(() => !document.body.innerText.includes('checking…'));
  const health = await page.evaluate(async () => (await (await fetch('/api/v1/health')).json()).data);
  const built = (key) => {
    const entry = health.subsystems[key];
    return entry !== undefined && entry.status !== 'unavailable';
  };
  const marked = async (label) => {
    const link = page.locator('.sidebar .nav-link', { has: page.locator(`span:text-is("${label}")`) });
    expect((await link.count()) === 1, `no navigation link "${label}"`);
    const note = (await link.locator('.nav-note').count()) > 0;
    const dimmed = await link.evaluate((a) => a.classList.contains('nav-absent'));
    expect(note === dimmed, `"${label}" is dimmed ${dimmed} but noted ${note}`);
    if (note) {
      const text = (await link.locator('.nav-note').textContent())?.trim();
      expect(text === 'not on this node', `"${label}" note reads ${JSON.stringify(text)}`);
    }
    return note;
  };

  for (const [label, keys] of Object.entries(byHealth)) {
    const offered = keys.some(built);
    expect((await marked(label)) === !offered, `"${label}" marked ${!offered ? 'offered' : 'absent'}, health says ${keys.map((k) => `${k}=${health.subsystems[k]?.status ?? 'none'}`).join(' ')}`);
  }
  for (const label of own) expect(!(await marked(label)), `the node's own view "${label}" is marked`);
  await shot('navigation');

  if (!built('docker')) {
    const asked = [];
    page.on('request', (r) => {
      if (new URL(r.url()).pathname.startsWith('/api/v1/docker')) asked.push(r.url());
    });
    await openView('docker', 'Docker');
    await page.waitForSelector('.state-absent .state-title:text-is("This node does not offer Docker yet.")');
    expect(asked.length === 0, `the Docker view asked ${asked.join(', ')}`);
    await shot('docker-not-offered');
  }
}
