// The Docker view lists the engine's containers, images, volumes and networks; a volume is
// created through its form and removed again, and the engine's own networks offer no Remove.
// The Databases view opens its form on demand, creates a record-only database (the engine's
// default port filled in), starts it and deletes it after asking in the row.
import { randomBytes } from 'node:crypto';

export const title = 'docker and databases: engine lists, a volume, a database created and deleted';

export default async function ({ page, shot, expect, openView }) {
  const suffix = randomBytes(3).toString('hex');
  await openView('docker', 'Docker');
  await page.locator('table.docker-containers').waitFor();
  await page.locator('table.docker-images tbody tr').first().waitFor();
  const volume = `vt-web-${suffix}`;
  await page.locator('input[aria-label="New volume name"]').fill(volume);
  await page.locator('button:text-is("Create volume")').click();
  await page.waitForSelector(`.notice-good:text-is("${volume} created.")`);
  const row = page.locator('table.docker-volumes tbody tr', { hasText: volume });
  await row.waitFor();
  await shot('docker');
  await row.locator('button:text-is("Remove")').click();
  await page.waitForSelector(`.notice-good:text-is("${volume} removed.")`);
  // The engine's own networks cannot be removed, so no Remove is offered for them.
  for (const builtIn of ['bridge', 'host', 'none']) {
    const net = page.locator('table.docker-networks tbody tr', { has: page.locator(`td.mono:text-is("${builtIn}")`) });
    await net.waitFor();
    expect((await net.locator('button:text-is("Remove")').count()) === 0, `Remove is offered for the ${builtIn} network`);
  }

  await openView('databases', 'Databases');
  // The create form opens on demand, as in the other views.
  expect((await page.locator('form.db-form').count()) === 0, 'the create form is open before it is asked for');
  await page.locator('.page-header button:text-is("New database")').click();
  const form = page.locator('form.db-form');
  const field = (label) => form.locator('label.field').filter({ hasText: new RegExp(`^\\s*${label}`) });
  const name = `webdb${suffix}`;
  await field('Name').locator('input').fill(name);
  await field('Engine').locator('select').selectOption('mysql');
  const port = await field('Port').locator('input').inputValue();
  expect(port === '3306', `the port field reads ${port} for MySQL`);
  // A port the node says is taken is said at the port, which then proposes the next one. The
  // node's refusal is answered in the browser (the outside tests hold the node's side).
  const taken = (route) =>
    route.request().method() === 'POST'
      ? route.fulfill({ status: 409, contentType: 'application/json', body: JSON.stringify({ error: { code: 'CONFLICT', message: 'port 3306 is already in use' } }) })
      : route.continue();
  await page.route('**/api/v1/databases', taken);
  await field('User name').locator('input').fill('app');
  await field('Password').locator('input').fill('Web-Db-Pass-2026!');
  await form.locator('button:text-is("Create database")').click();
  await field('Port').locator('.field-error:text-is("port 3306 is already in use; 3307 is proposed instead.")').waitFor();
  const proposed = await field('Port').locator('input').inputValue();
  expect(proposed === '3307', `after the refusal the port field reads ${proposed}`);
  await page.unroute('**/api/v1/databases', taken);
  await field('Port').locator('input').fill(String(20000 + Math.floor(Math.random() * 20000)));
  await field('Method').locator('select').selectOption('native');
  await field('User name').locator('input').fill('app');
  await field('Password').locator('input').fill('Web-Db-Pass-2026!');
  await form.locator('button:text-is("Create database")').click();
  await page.waitForSelector(`.notice-good:text-is("${name} created.")`);
  const db = page.locator('table.db-table tbody tr', { hasText: name });
  await db.waitFor();
  await db.locator('button:text-is("Start")').click();
  await page.waitForSelector(`.notice-good:text-is("${name}: start done.")`);
  await shot('databases');
  // Deleting asks in the row, not in a browser dialog.
  await db.locator('button:text-is("Delete")').click();
  const question = db.locator('.confirm-delete');
  expect(((await question.textContent()) ?? '').includes(`Delete ${name} and its container?`), 'the row asks nothing');
  await question.locator('button:text-is("Delete")').click();
  await page.waitForSelector(`.notice-good:text-is("${name} deleted.")`);
}
