// An item deleted elsewhere (another tab, another user) while a list still shows it: the next
// action on its row, or the save of its edit form, says once that it no longer exists, and the
// list is read again without it.
import { randomBytes } from 'node:crypto';

export const title = 'an item deleted elsewhere: its row action says so once and the row goes';

export default async function ({ page, api, shot, expect, openView }) {
  const tag = randomBytes(3).toString('hex');
  const cron = (name) => ({ name, command: 'echo gone', minute: '0', hour: '3', day: '*', month: '*', weekday: '*', active: true });
  const cases = [
    {
      list: 'cron job, Run now',
      view: ['cron', 'Cron jobs'],
      name: `gone-run-${tag}`,
      make: (name) => api('POST', '/api/v1/cron', cron(name)),
      drop: (id) => api('DELETE', `/api/v1/cron/${id}`),
      act: (row) => row.locator('button:text-is("Run now")').click(),
    },
    {
      list: 'domain, Delete',
      view: ['domains', 'Domains'],
      name: `gone-${tag}.example.com`,
      make: (name) => api('POST', '/api/v1/domains', { name, type: 'primary' }),
      drop: (id) => api('DELETE', `/api/v1/domains/${id}`),
      act: async (row) => {
        await row.locator('button:text-is("Delete")').click();
        await row.locator('button.btn-danger:text-is("Delete")').click();
      },
    },
    {
      list: 'user, Edit and save',
      view: ['users', 'Users'],
      name: `gone-user-${tag}`,
      make: (name) => api('POST', '/api/v1/users', { username: name, password: `Gone-${tag}-Pass-2026!`, role: 'viewer' }),
      drop: (id) => api('DELETE', `/api/v1/users/${id}`),
      act: async (row) => {
        await row.locator('button:text-is("Edit")').click();
        const form = page.locator('tr.edit-row form');
        await form.locator('label.field', { hasText: 'E-mail' }).locator('input').fill(`${tag}@example.com`);
        await form.locator('button[type=submit]').click();
        await form.waitFor({ state: 'detached' });
      },
    },
  ];

  const problems = [];
  for (const c of cases) {
    // The requests are made from the application's page, which holds the session.
    await openView(...c.view);
    const made = await c.make(c.name);
    expect(made.status === 201, `${c.list}: creating ${c.name} answered ${made.status} ${JSON.stringify(made.body)}`);
    const id = made.body.data.id;
    await page.reload();
    await page.waitForSelector(`.page-header h1:text-is("${c.view[1]}")`);
    const row = page.locator('tbody tr', { hasText: c.name }).first();
    await row.waitFor();
    const dropped = await c.drop(id);
    expect(dropped.status === 200, `${c.list}: deleting ${c.name} elsewhere answered ${dropped.status}`);
    await c.act(row);
    const said = `${c.name} no longer exists; the list is shown as it is now.`;
    await page.waitForSelector(`.notice-bad:text-is("${said}")`);
    await page.locator('tbody tr', { hasText: c.name }).first().waitFor({ state: 'detached' });
    const bad = (await page.locator('.notice-bad, [role="alert"]').allInnerTexts()).map((t) => t.trim()).filter(Boolean);
    if (bad.length !== 1 || bad[0] !== said) problems.push(`${c.list}: the page says ${JSON.stringify(bad)}`);
    await shot(`gone-${c.view[0]}`);
  }
  expect(problems.length === 0, `\n  ${problems.join('\n  ')}`);
}
