// The FTP view: the server's state shows; a home that does not exist is refused in words; an
// account is created for a new operator with a home and a quota, deactivated, and deleted after
// a confirmation; an administrator is never offered.
import { randomBytes } from 'node:crypto';

export const title = 'FTP accounts: server state, create with a quota, deactivate, delete';

export default async function ({ page, api, admin, shot, expect, openView }) {
  const name = `ftp-${randomBytes(3).toString('hex')}`;
  await openView('ftp', 'FTP');
  const made = await api('POST', '/api/v1/users', {
    username: name,
    password: `Ftp-${name}-Pass-2026!`,
    role: 'operator',
  });
  expect(made.status === 201, `creating ${name} answered ${made.status}`);
  await page.reload();
  await page.waitForSelector('.page-header h1:text-is("FTP")');
  const state = ((await page.locator('.ftp-state .badge').textContent()) ?? '').trim();
  expect(state === 'Running' || state === 'Stopped', `server state reads ${JSON.stringify(state)}`);

  await page.locator('button:text-is("New account")').click();
  const form = page.locator('form.ftp-form');
  await form.waitFor();
  const field = (label) => form.locator('label.field', { hasText: label });
  const options = await field('User').locator('option').allTextContents();
  expect(options.some((o) => o.startsWith(`${name} `)), `${name} is not offered: ${options.join(', ')}`);
  expect(!options.some((o) => o.startsWith(`${admin.name} `)), 'the administrator is offered');
  await field('User').locator('select').selectOption({ label: `${name} (operator)` });
  // A home that does not exist is refused in words, at the home directory's field.
  await field('Home directory').locator('input').fill(`/home/no-such-${name}`);
  await form.locator('button:text-is("Create account")').click();
  const refusal = ((await field('Home directory').locator('.field-error').textContent({ timeout: 15000 })) ?? '').trim();
  expect(refusal === 'home directory does not exist', `a missing home reads ${JSON.stringify(refusal)}`);
  expect((await field('Home directory').locator('input').getAttribute('aria-invalid')) === 'true', 'the home field is not marked invalid');
  expect((await form.locator('.notice-bad').count()) === 0, 'the refusal is repeated at the foot of the form');
  await field('Home directory').locator('input').fill('/tmp');
  await field('Quota').locator('input').fill('5');
  await shot('ftp-form');
  await form.locator('button:text-is("Create account")').click();
  await page.waitForSelector(`.notice-good:text-is("FTP account of ${name} created.")`);
  const row = page.locator('.ftp-table tbody tr', { hasText: name }).first();
  const text = (await row.textContent()) ?? '';
  expect(text.includes('5 MiB') && text.includes('Active') && text.includes('/tmp'), `row reads ${JSON.stringify(text)}`);
  await shot('ftp');

  await row.locator('button:text-is("Deactivate")').click();
  await page.waitForSelector(`.notice-good:text-is("FTP account of ${name} deactivated.")`);
  await row.locator('.badge:text-is("Inactive")').waitFor();

  await row.locator('button:text-is("Delete")').click();
  await row.locator('button.btn-danger:text-is("Delete")').click();
  await page.waitForSelector(`.notice-good:text-is("FTP account of ${name} deleted.")`);
  expect((await page.locator('.ftp-table tbody tr', { hasText: name }).count()) === 0, 'the row stays after delete');
  await api('DELETE', `/api/v1/users/${made.body.data.id}`);
}
