// The live charts read sensibly from the first reading (a time axis of minutes, value ticks
// that differ), and a node that stops answering is said to be unreachable; once it answers
// again the views catch up by themselves.
export const title = 'live charts fit their first readings; a node that stops answering is reported and recovered from';

export default async function ({ page, shot, expect, openView }) {
  await openView('observability', 'Observability');
  await page.waitForSelector('.obs-live-chart .chart-box[data-time-span]');
  // The first readings are there: the axes as they stand now. The live window is 30 minutes.
  const axes = await page.evaluate(() =>
    [...document.querySelectorAll('.time-chart .chart-box')].map((b) => ({
      span: Number(b.dataset.timeSpan),
      ticks: JSON.parse(b.dataset.valueTicks || '[]'),
    })),
  );
  const [usage, network] = axes;
  expect(usage.span === 1800, `live usage chart spans ${usage.span} s`);
  expect(network.span === 1800, `live network chart spans ${network.span} s`);
  for (const [i, a] of axes.entries()) {
    expect(a.ticks.length > 1 && new Set(a.ticks).size === a.ticks.length, `chart ${i}: value ticks ${JSON.stringify(a.ticks)}`);
    expect(a.span < 40 * 86400, `chart ${i} spans ${a.span} s`);
  }
  await shot('observability-first-readings');

  // The node stops answering (every request fails as with a stopped server).
  // The open stream is not cut by this, so the next request (a refresh) is the first to fail.
  await page.route(/\/(api\/|healthz)/, (route) => route.abort('connectionrefused'));
  await page.locator('.page-header button', { hasText: 'Refresh' }).click();
  await page.waitForSelector('.offline-notice');
  await page.waitForSelector('.obs-fresh :text("node unreachable")');
  await openView('cron', 'Cron jobs');
  await page.waitForSelector('.offline-notice');
  const raw = await page.evaluate(() => document.body.innerText.includes('Failed to fetch'));
  expect(!raw, 'the raw "Failed to fetch" is shown');
  await shot('node-unreachable');
  // Back again: without any click the notice goes and the list comes.
  await page.unroute(/\/(api\/|healthz)/);
  await page.waitForSelector('.offline-notice', { state: 'detached', timeout: 20000 });
  await page.waitForSelector('.page-header h1:text-is("Cron jobs")');
  await page.waitForFunction(() => !document.querySelector('.state-failed'), null, { timeout: 20000 });
}
