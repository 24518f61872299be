// Role changes and deactivations in the users view wait for a confirmation, which says plainly
// when the account is the administrator's own; "Keep as is" leaves the account unchanged.
import { randomBytes } from 'node:crypto';

export const title = 'role changes and deactivation ask first, plainly for one’s own account';

export default async function ({ page, api, admin, shot, expect, openView }) {
  const name = `confirm-${randomBytes(3).toString('hex')}`;
  await openView('users', 'Users');
  const made = await api('POST', '/api/v1/users', {
    username: name,
    password: `Cf-${name}-Pass-2026!`,
    role: 'operator',
  });
  expect(made.status === 201, `creating ${name} answered ${made.status}`);
  const id = made.body.data.id;
  const stored = async () => (await api('GET', `/api/v1/users/${id}`)).body.data;

  await page.reload();
  await page.waitForSelector('.page-header h1:text-is("Users")');
  const row = page.locator('.table tbody tr', { hasText: name }).first();
  const select = row.locator('select');
  const dialog = page.locator(`#confirm-${id}`);

  // Another user's role: asked, kept, then applied.
  await select.selectOption('viewer');
  await dialog.waitFor();
  const asked = (await dialog.textContent()) ?? '';
  expect(asked.includes(`from operator to viewer`), `role confirmation reads ${JSON.stringify(asked)}`);
  await dialog.locator('button:text-is("Keep as is")').click();
  await dialog.waitFor({ state: 'detached' });
  expect((await select.inputValue()) === 'operator', 'the select did not return to operator');
  expect((await stored()).role === 'operator', 'keeping the role changed it on the node');

  await select.selectOption('viewer');
  await dialog.locator(`button:text-is("Make ${name} viewer")`).click();
  await page.waitForSelector(`.notice-good:text-is("${name} is now viewer.")`);
  expect((await stored()).role === 'viewer', 'the confirmed role change was not stored');

  // Another user's deactivation.
  await row.locator('button:text-is("Deactivate")').click();
  await dialog.waitFor();
  expect(
    ((await dialog.textContent()) ?? '').includes(`${name} will no longer be able to sign in`),
    'deactivation confirmation does not say what it does',
  );
  await dialog.locator('button:text-is("Deactivate")').click();
  await page.waitForSelector(`.notice-good:text-is("${name} deactivated.")`);
  expect((await stored()).active === false, 'the confirmed deactivation was not stored');

  // One's own account: both say so plainly; both are kept.
  const own = page.locator('.table tbody tr', { has: page.locator('.tag:text-is("you")') }).first();
  const ownId = (await own.locator('select').getAttribute('id')).replace(/^role-/, '');
  const ownDialog = page.locator(`#confirm-${ownId}`);
  await own.locator('select').selectOption('operator');
  await ownDialog.waitFor();
  const demote = (await ownDialog.textContent()) ?? '';
  expect(
    demote.includes('You are about to remove your own administrator role; you will lose access to'),
    `own demotion reads ${JSON.stringify(demote)}`,
  );
  expect(await ownDialog.locator('button:text-is("Keep as is")').evaluate((b) => b === document.activeElement),
    'the safe choice does not have the focus');
  await shot('users-confirm-own-role');
  await ownDialog.locator('button:text-is("Keep as is")').click();

  await own.locator('button:text-is("Deactivate")').click();
  await ownDialog.waitFor();
  const deactivate = (await ownDialog.textContent()) ?? '';
  expect(deactivate.includes('You are about to deactivate your own account'), `own deactivation reads ${JSON.stringify(deactivate)}`);
  await shot('users-confirm-own-deactivate');
  await ownDialog.locator('button:text-is("Keep as is")').click();
  await ownDialog.waitFor({ state: 'detached' });

  const me = await api('GET', '/api/v1/auth/me');
  expect(me.status === 200 && me.body.data.role === 'admin', `after keeping, ${admin.name} is ${JSON.stringify(me.body)}`);
  await api('DELETE', `/api/v1/users/${id}`);
}
