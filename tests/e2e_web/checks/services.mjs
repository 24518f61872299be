// The Services view: a service is created through the form (a Python HTTP server with an HTTP
// health check), started, reads running and then healthy with its CPU and memory, its log is
// followed live from before its first start (the log says in words that it has no lines yet,
// then the health probes' request lines arrive while the panel is open), it is stopped, its
// activity timeline shows the start and the stop, and it is deleted. The process runtime is
// switched on for the check and off again after.
import { randomBytes } from 'node:crypto';

export const title = 'services: create, start, live status and health, follow the log, stop, delete';

export default async function ({ page, api, shot, expect, openView }) {
  const setRuntime = async (on) => {
    const { status } = await api('PUT', '/api/v1/settings', { process_runtime_enabled: on });
    if (status !== 200) throw new Error(`settings update answered ${status}`);
  };
  const name = `web-${randomBytes(3).toString('hex')}`;
  const port = 20000 + Math.floor(Math.random() * 20000);
  await openView('services', 'Services');
  await setRuntime(true);
  try {
    await page.locator('button:text-is("New service")').click();
    const form = page.locator('form.service-form');
    await form.waitFor();
    const field = (label) => form.locator('label.field', { hasText: label }).locator('input, textarea').first();
    await field('Name').fill(name);
    await field('Command').fill(`python3 -m http.server ${port} --bind 127.0.0.1`);
    // Services work inside the node's application root.
    const settings = await api('GET', '/api/v1/settings');
    await field('Working directory').fill(settings.body.data.app_dir);
    await field('Port').fill(String(port));
    await field('Health check').fill('/');
    await field('Environment').fill('{"PYTHONUNBUFFERED": "1"}');
    await form.locator('button:text-is("Create service")').click();
    await page.waitForSelector(`.notice-good:text-is("${name} created.")`);

    const row = page.locator(`.services-table tbody tr[data-service="${name}"]`);
    // Before its first start the log says in words that there is nothing yet, and waits: no
    // error, no badge that keeps reconnecting; the lines arrive once the service starts.
    await row.locator('button:text-is("Log")').click();
    await page.locator('.service-log-note:text-is("No output yet: this service has not run since the node started. Its lines appear here once it starts.")').waitFor();
    expect((await page.locator('.service-log [role=alert]').count()) === 0, 'the log of a service not started shows an error');
    expect(((await page.locator('.service-log .badge').textContent()) ?? '').trim() === 'Following', 'the log of a service not started is not followed');
    await row.locator('button:text-is("Start")').click();
    await row.locator('.badge:text-is("Running")').waitFor({ timeout: 20000 });
    const log = page.locator('.service-log-lines');
    await page.waitForFunction(
      (n) => (document.querySelector('.service-log-lines')?.textContent ?? '').includes(`[${n}] [out] Serving HTTP`),
      name,
      { timeout: 20000 },
    );
    await row.locator('.badge:text-is("Healthy")').waitFor({ timeout: 30000 });
    // The health probe's request line arrives on the open stream.
    await page.waitForFunction(
      (n) => (document.querySelector('.service-log-lines')?.textContent ?? '').includes(`[${n}] [err] 127.0.0.1`),
      name,
      { timeout: 30000 },
    );
    const mem = ((await row.locator('td[data-label="Memory"]').textContent()) ?? '').trim();
    expect(/^\d+ MiB$/.test(mem), `memory reads ${JSON.stringify(mem)}`);
    expect(((await page.locator('.service-log .badge').textContent()) ?? '').trim() === 'Following', 'the log is not followed');
    expect(((await log.textContent()) ?? '').split('Serving HTTP').length === 2, 'a log line came twice');
    await shot('services');

    await row.locator('button:text-is("Stop")').click();
    await page.waitForSelector(`.notice-good:text-is("${name} stopped.")`, { timeout: 20000 });
    await row.locator('.badge:text-is("Stopped")').waitFor();
    // The activity timeline: the registration and the audit records of the start and stop.
    await row.locator('button:text-is("Activity")').click();
    const activity = page.locator('.service-activity');
    for (const title of ['Service created', 'service_stop', 'service_start']) {
      await activity.locator(`.timeline-item strong:text-is("${title}")`).first().waitFor();
    }
    await shot('services-activity');
    await row.locator('button:text-is("Hide activity")').click();
    await row.locator('button:text-is("Delete")').click();
    await row.locator('button.btn-danger:text-is("Delete")').click();
    await page.waitForSelector(`.notice-good:text-is("${name} deleted.")`);
  } finally {
    await setRuntime(false);
  }
}
