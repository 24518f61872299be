// Form problems are named once, under the field they are about (the own password and a wrong
// current one, a mailbox
// password, a cron command's characters, an allowed origin, a sampling interval under 5 s, which
// the node refuses too); a list sorts by a column, both ways; Escape keeps a role as it is; the
// audit trail names the user and the change; a success line clears by itself; the stack file has
// line numbers, marks a line the node names and a bad name does not hide the other problems;
// the phone drawer keeps the focus and gives it back.
import { randomBytes } from 'node:crypto';

export const title = 'form problems at their fields, sorted lists, audit details, line numbers, drawer focus';

// The text of the field-error under the field whose label starts with `label`, in `scope`.
const fieldError = (scope, label) =>
  scope.locator('label.field', { hasText: new RegExp(`^\\s*${label}`) }).locator('.field-error');

export default async function ({ page, api, shot, expect, openView }) {
  const tag = randomBytes(3).toString('hex');

  // The own password: each problem once, at its field; nothing at the foot of the form.
  await openView('security', 'Security');
  const own = page.locator('form', { has: page.locator('input[autocomplete="current-password"]') }).first();
  const newField = own.locator('label.field', { hasText: /^\s*New password/ }).locator('input');
  await newField.fill('short');
  await page.waitForFunction(() => document.body.innerText.includes('password must be at least 12 characters'));
  const said = await own.locator('.field-error:text-is("password must be at least 12 characters")').count();
  expect(said === 1, `the short password's problem is said ${said} times`);
  expect(
    ((await fieldError(own, 'New password').textContent()) ?? '').trim() === 'password must be at least 12 characters',
    'the short password is not named under the new password',
  );
  await newField.fill(`Own-${tag}-Pass-2026!`);
  await own.locator('label.field', { hasText: 'Repeat' }).locator('input').fill('something else');
  await fieldError(own, 'Repeat').locator('text=The two new passwords differ.').waitFor();
  expect(((await fieldError(own, 'New password').textContent()) ?? '').trim() === '', 'the new password still shows a problem');
  await own.locator('button[type="submit"]').click();
  await fieldError(own, 'Current password').locator('text=Enter your current password.').waitFor();
  const focused = await page.evaluate(() => document.activeElement?.getAttribute('autocomplete'));
  expect(focused === 'current-password', `after the refused submit the focus is on ${focused}`);
  expect((await own.locator('.notice-bad').count()) === 0, 'a local problem is repeated at the foot of the form');
  await shot('own-password-problems');

  // A wrong current password is said at its field, which takes the focus; the new password and
  // its repetition stay as typed. The node's refusal is answered in the browser: a real attempt
  // would spend one of the five logins a minute this run's sign-ins need.
  const refuse = (route) =>
    route.fulfill({ status: 401, contentType: 'application/json', body: JSON.stringify({ error: { code: 'UNAUTHORIZED', message: 'invalid credentials' } }) });
  await page.route('**/api/v1/auth/change-password', refuse);
  const next = `Own-${tag}-Pass-2026!`;
  await own.locator('input[autocomplete="current-password"]').fill('not-the-current-one');
  await newField.fill(next);
  const repeat = own.locator('label.field', { hasText: 'Repeat' }).locator('input');
  await repeat.fill(next);
  await own.locator('button[type="submit"]').click();
  await fieldError(own, 'Current password').locator('text=invalid credentials').waitFor();
  expect((await newField.inputValue()) === next && (await repeat.inputValue()) === next, 'the new password was emptied');
  const refocused = await page.evaluate(() => document.activeElement?.getAttribute('autocomplete'));
  expect(refocused === 'current-password', `after the wrong current password the focus is on ${refocused}`);
  expect((await own.locator('.notice-bad').count()) === 0, 'the wrong current password is said at the foot too');
  await page.unroute('**/api/v1/auth/change-password', refuse);

  // A mailbox's weak password, at its field, before anything is sent.
  await openView('email', 'E-mail');
  await page.locator('.page-header button:text-is("New mailbox")').click();
  const box = page.locator('form.mailbox-form');
  await box.locator('label.field', { hasText: 'Password' }).locator('input').fill('alllowercase-long');
  await fieldError(box, 'Password')
    .locator('text=weak password: password must contain at least one uppercase letter')
    .waitFor();
  await page.locator('.page-header button:text-is("Close")').click();

  // A cron command with a character the node refuses, at its field; the submit sends nothing.
  await openView('cron', 'Cron jobs');
  await page.locator('.page-header button:text-is("New job")').click();
  const cron = page.locator('form.cron-form');
  await cron.locator('label.field', { hasText: 'Name' }).locator('input').fill(`pipe-${tag}`);
  await cron.locator('label.field', { hasText: 'Command' }).locator('input').fill('date | tee /tmp/x');
  const refusal = 'Cron command: command contains disallowed character sequence: |';
  await fieldError(cron, 'Command').locator(`text=${refusal}`).waitFor();
  await cron.locator('button:text-is("Create job")').click();
  expect((await cron.locator('.notice-bad').count()) === 0, 'the command problem is repeated at the foot');
  const jobs = await api('GET', '/api/v1/cron');
  const made = JSON.stringify(jobs.body ?? '').includes(`pipe-${tag}`);
  expect(!made, 'a job with a refused command was sent and stored');
  await page.keyboard.press('Escape');

  // Settings: an origin and a sampling interval, each at its field; the node refuses the interval too.
  await openView('settings', 'Settings');
  const cors = page.locator('#setting-cors_allowed_origins');
  const corsBefore = await cors.inputValue();
  await cors.fill('ftp://files.example');
  await page.locator('#setting-cors_allowed_origins-msg:text-is("invalid CORS origin scheme: ftp")').waitFor();
  await cors.fill(corsBefore);
  const interval = page.locator('#setting-telemetry_interval_seconds');
  const intervalBefore = await interval.inputValue();
  await interval.fill('4');
  await page
    .locator('#setting-telemetry_interval_seconds-msg:text-is("telemetry_interval_seconds must be between 5 and 86400")')
    .waitFor();
  await interval.fill(intervalBefore);
  const refused = await api('PUT', '/api/v1/settings', { telemetry_interval_seconds: 4 });
  expect(
    refused.status === 400 && refused.body?.error?.message === 'telemetry_interval_seconds must be between 5 and 86400',
    `a 4 s sampling interval answered ${refused.status} ${JSON.stringify(refused.body)}`,
  );

  // Users: sorted by name both ways; Escape keeps a role as it is; the trail names the change.
  const name = `sort-${tag}`;
  const created = await api('POST', '/api/v1/users', { username: name, password: `So-${tag}-Pass-2026!`, role: 'operator' });
  expect(created.status === 201, `creating ${name} answered ${created.status}`);
  await openView('users', 'Users');
  await page.locator('.table tbody tr', { hasText: name }).first().waitFor();
  const heading = page.locator('th', { has: page.locator('button.th-sort', { hasText: 'User' }) });
  const names = async () =>
    (await page.locator('.table tbody tr td:first-child .strong').allTextContents()).map((t) => t.replace(/\byou\b/, '').trim());
  const collate = new Intl.Collator(undefined, { numeric: true, sensitivity: 'base' }).compare;
  await heading.locator('button').click();
  const up = await names();
  expect((await heading.getAttribute('aria-sort')) === 'ascending', 'the user column is not marked ascending');
  expect(JSON.stringify(up) === JSON.stringify([...up].sort(collate)), `ascending reads ${JSON.stringify(up)}`);
  await heading.locator('button').click();
  const down = await names();
  expect((await heading.getAttribute('aria-sort')) === 'descending', 'the user column is not marked descending');
  expect(JSON.stringify(down) === JSON.stringify([...up].reverse()), `descending reads ${JSON.stringify(down)}`);
  await shot('users-sorted');

  const row = page.locator('.table tbody tr', { hasText: name }).first();
  const select = row.locator('select');
  await select.selectOption('viewer');
  const dialog = page.locator(`#confirm-${created.body.data.id}`);
  await dialog.waitFor();
  await page.keyboard.press('Escape');
  await dialog.waitFor({ state: 'detached' });
  expect((await select.inputValue()) === 'operator', 'Escape did not keep the role');
  await select.selectOption('viewer');
  await dialog.locator(`button:text-is("Make ${name} viewer")`).click();
  const notice = page.locator(`.notice-good:text-is("${name} is now viewer.")`);
  await notice.waitFor();
  const reset = await api('PUT', `/api/v1/users/${created.body.data.id}`, { password: `Re-${tag}-Pass-2026!` });
  expect(reset.status === 200, `the password reset answered ${reset.status}`);
  const trail = await api('GET', `/api/v1/audit?q=${name}`);
  const details = (trail.body?.data?.items ?? trail.body?.items ?? []).map((r) => r.detail);
  for (const want of [`user ${name} updated: role operator → viewer`, `user ${name} updated: password reset`]) {
    expect(details.includes(want), `the audit trail holds no ${JSON.stringify(want)}: ${JSON.stringify(details.slice(0, 5))}`);
  }
  // The success line clears by itself.
  await notice.waitFor({ state: 'detached', timeout: 30000 });
  const gone = await api('DELETE', `/api/v1/users/${created.body.data.id}`);
  expect(gone.status === 200, `deleting ${name} answered ${gone.status}`);

  // Stacks: line numbers, a named line marked, a bad name with the file's other problems.
  await openView('stacks', 'Stacks');
  await page.locator('.page-header button:text-is("Deploy stack")').click();
  const form = page.locator('form.stack-form');
  const textarea = form.locator('textarea');
  await textarea.fill(`version: "1"\nname: lines-${tag}\nservices:\n  a:\n    type: docker\n    image: i\n    port: abc\n`);
  const numbers = await form.locator('.numbered-gutter span').allTextContents();
  expect(numbers.length === 8 && numbers[6] === '7', `the gutter reads ${JSON.stringify(numbers)}`);
  await form.locator('button:text-is("Deploy")').click();
  await form.locator('.stack-problems li', { hasText: 'line 7' }).waitFor();
  const marked = await form.locator('.numbered-marked').allTextContents();
  expect(JSON.stringify(marked) === '["7"]', `marked lines ${JSON.stringify(marked)}`);
  await textarea.fill('name: bad name\nservices: {}\n');
  await form.locator('button:text-is("Deploy")').click();
  await page.waitForFunction(() => document.querySelectorAll('.stack-problems li').length === 3);
  const problems = await form.locator('.stack-problems li').allTextContents();
  expect(
    JSON.stringify(problems) ===
      JSON.stringify([
        'name "bad name": must contain only letters, numbers, hyphens, and underscores',
        'version is required',
        'at least one service is required',
      ]),
    `a bad name's problems read ${JSON.stringify(problems)}`,
  );
  await shot('stack-lines');

  // The phone drawer: Tab stays inside it; Escape closes it and gives the focus back.
  await page.setViewportSize({ width: 390, height: 844 });
  await openView('overview', 'Overview');
  await page.locator('button.drawer-toggle').click();
  await page.waitForFunction(() => document.activeElement?.closest('#sidebar') !== null);
  for (let i = 0; i < 40; i++) {
    await page.keyboard.press('Tab');
    const inside = await page.evaluate(() => {
      const a = document.activeElement;
      return a === null || a === document.body || a.closest('#sidebar') !== null;
    });
    expect(inside, `after ${i + 1} Tab presses the focus left the drawer`);
  }
  await page.keyboard.press('Escape');
  await page.waitForFunction(() => document.activeElement?.classList.contains('drawer-toggle'));
}
