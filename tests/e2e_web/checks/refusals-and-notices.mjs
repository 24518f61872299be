// What a form says belongs to its present attempt. A value the node refuses is shown under its
// own field, marked invalid, not only as a line above the form; the success notice of the last
// action goes as the next one starts, so it never stands beside that one's refusal; and a change
// sent while the node cannot be reached is said plainly not to have been made.
import { randomBytes } from 'node:crypto';

export const title = 'refusals at their fields, no old notice beside a new refusal, a change sent offline said undone';

export default async function ({ page, expect, openView }) {
  const tag = randomBytes(3).toString('hex');
  const fieldOf = (form, label) => form.locator('label.field').filter({ hasText: new RegExp(`^\\s*${label}`) });
  const errorAt = async (field) => ((await field.locator('.field-error').textContent({ timeout: 15000 })) ?? '').trim();

  // Domains: one added, then a name that is no DNS name.
  await openView('domains', 'Domains');
  await page.locator('.page-header button:text-is("Add domain")').click();
  const form = page.locator('form.domain-form');
  await fieldOf(form, 'Name').locator('input').fill(`fits-${tag}.example`);
  await form.locator('button[type=submit]').click();
  await page.waitForSelector(`.notice-good:text-is("fits-${tag}.example added. Mail for it is delivered locally from now on.")`);
  await page.locator('.page-header button:text-is("Add domain")').click();
  await fieldOf(form, 'Name').locator('input').fill(`no_dns_${tag}.example`);
  await form.locator('button[type=submit]').click();
  const name = fieldOf(form, 'Name');
  const said = await errorAt(name);
  expect(said === 'domain name must be DNS-compatible (alphanumeric and hyphens only)', `the name field says ${JSON.stringify(said)}`);
  expect((await name.locator('input').getAttribute('aria-invalid')) === 'true', 'the name field is not marked invalid');
  expect((await form.locator('.notice-bad').count()) === 0, 'the refusal is repeated at the foot of the form');
  expect((await page.locator('.notice-good').count()) === 0, 'the last success notice stands beside the refusal');

  // Databases: a port out of range is the port field's error.
  await openView('databases', 'Databases');
  await page.locator('.page-header button:text-is("New database")').click();
  const db = page.locator('form.db-form');
  await fieldOf(db, 'Name').locator('input').fill(`portless${tag}`);
  await fieldOf(db, 'Method').locator('select').selectOption('native');
  await fieldOf(db, 'Port').locator('input').fill('0');
  await fieldOf(db, 'User name').locator('input').fill('app');
  await fieldOf(db, 'Password').locator('input').fill('Web-Db-Pass-2026!');
  await db.locator('button:text-is("Create database")').click();
  const port = await errorAt(fieldOf(db, 'Port'));
  expect(port === 'port must be between 1 and 65535', `the port field says ${JSON.stringify(port)}`);
  expect((await page.locator('.notice-bad').count()) === 0, 'the port refusal is shown above the form too');

  // Docker: a volume asked for while the node cannot be reached.
  await openView('docker', 'Docker');
  await page.locator('input[aria-label="New volume name"]').fill(`vt-web-offline-${tag}`);
  await page.route('**/api/v1/docker/volumes', (route) =>
    route.request().method() === 'POST' ? route.abort('connectionrefused') : route.continue(),
  );
  await page.locator('button:text-is("Create volume")').click();
  const failure = ((await (await page.waitForSelector('.page > .notice-bad')).textContent()) ?? '').trim();
  expect(failure.includes('this change was not made'), `the failure reads ${JSON.stringify(failure)}`);
  expect(!failure.includes('tries again by itself'), `the failure promises a retry: ${JSON.stringify(failure)}`);
  await page.unroute('**/api/v1/docker/volumes');
}
