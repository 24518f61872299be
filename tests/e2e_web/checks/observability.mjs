// The observability view, the overview's telemetry figures and object storage on the fleet
// view: the live figures follow the stream (a new reading within a stream tick), the seven
// history charts draw and follow a change of range and buckets, and against the loopback fake
// provisioning service a bucket is provisioned, its usage listed and its one-time secret shown
// and dismissed.
import { randomBytes } from 'node:crypto';

export const title = 'observability: live stream, history charts, overview figures, object storage';

export default async function ({ page, shot, expect, openView }) {
  await openView('observability', 'Observability');
  const fresh = page.locator('[data-test=freshness]');
  await fresh.waitFor();
  const first = await fresh.getAttribute('data-collected');
  await page.waitForFunction(() => document.querySelectorAll('.obs-chart .uplot canvas').length === 7);
  const cpu = (await page.locator('[data-test=cpu]').textContent()) ?? '';
  expect(/%|warming up/.test(cpu), `CPU figure reads ${JSON.stringify(cpu)}`);
  // A stream event brings a newer reading without a reload.
  await page.waitForFunction(
    (before) => document.querySelector('[data-test=freshness]')?.getAttribute('data-collected') !== before,
    first,
    { timeout: 15000 },
  );
  const roots = await page.locator('table tbody tr', { hasText: 'Root filesystem' }).count();
  expect(roots === 1, 'the root file system is not listed among the storage roots');

  await page.locator('[data-test=range]').selectOption({ label: 'Last 6 hours' });
  await page.locator('[data-test=buckets]').selectOption('48');
  await page.waitForFunction(() => /48 buckets/.test(document.querySelector('[data-test=history-range]')?.textContent ?? ''));
  await page.waitForFunction(() => document.querySelectorAll('.obs-chart .uplot canvas').length === 7);
  await page.locator('.obs-live-chart .uplot').scrollIntoViewIfNeeded();
  // Each chart says the same in text: one summary line per series.
  const summaries = await page.locator('.time-chart .sr-only li').allTextContents();
  expect(summaries.length >= 9, `only ${summaries.length} chart summaries`);
  expect(summaries.every((t) => /: (latest .+, lowest .+, highest .+|no readings yet)\.$/.test(t)), `chart summaries read ${JSON.stringify(summaries.slice(0, 3))}`);
  await shot('observability');

  await openView('overview', 'Overview');
  await page.locator('.telemetry-summary [data-test=alert-count]').waitFor();
  expect((await page.locator('.telemetry-summary .stat').count()) === 6, 'the overview lacks telemetry figures');

  await openView('fleet', 'Fleet');
  const panel = page.locator('section.objstore');
  await panel.locator('[data-test=objstore-status]', { hasText: /healthy/i }).waitFor();
  const bucket = `media-${randomBytes(3).toString('hex')}`;
  const form = panel.locator('form.objstore-provision');
  await form.locator('label.field', { hasText: 'Application id' }).locator('input').fill('shop');
  await form.locator('label.field', { hasText: 'Bucket name' }).locator('input').fill(bucket);
  await form.locator('button:text-is("Provision")').click();
  const secret = panel.locator('[data-test=credentials]');
  await secret.waitFor();
  expect(((await secret.textContent()) ?? '').includes('s3cr3t-once'), 'the issued secret is not shown');
  const row = panel.locator('table.objstore-buckets tbody tr', { hasText: bucket });
  await row.locator('td', { hasText: '1.0 MiB' }).waitFor();
  await shot('fleet-object-storage');
  await secret.locator('button:text-is("I have stored them")').click();
  await secret.waitFor({ state: 'detached' });
  expect(!((await panel.textContent()) ?? '').includes('s3cr3t-once'), 'the secret stays on the page');
}
