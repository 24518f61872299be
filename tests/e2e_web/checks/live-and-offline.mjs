// The live charts read sensibly from the first reading (a time axis of minutes, value ticks
// that differ), and a node that stops answering is said to be unreachable; once it answers
// again the views catch up by themselves.
export const title = 'live charts fit their first readings; a node that stops answering is reported and recovered from';

export default async function ({ page, shot, expect, openView }) {
  await openView('observability', 'Observability');
  await page.waitForSelector('.obs-live-chart .u-axis');
  // The first one or two readings are there: the axes as they stand now.
  const axes = await page.evaluate(() =>
    [...document.querySelectorAll('.time-chart')].slice(0, 2).map((c) =>
      [...c.querySelectorAll('.u-axis')].map((a) => [...a.querySelectorAll('.u-value')].map((v) => v.textContent.trim())),
    ),
  );
  for (const [i, [x, y]] of axes.entries()) {
    expect(x.length > 0 && !x.some((t) => /\b20\d\d\b/.test(t)), `live chart ${i}: time ticks ${JSON.stringify(x)}`);
    expect(new Set(y).size === y.length, `live chart ${i}: value ticks repeat ${JSON.stringify(y)}`);
  }
  await shot('observability-first-readings');

  // The node stops answering (every request fails as with a stopped server).
  await page.route(/\/(api\/|healthz)/, (route) => route.abort('connectionrefused'));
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
