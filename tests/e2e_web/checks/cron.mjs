// The cron jobs view: a job is created through the form, whose next five runs follow the
// fields as they are typed and whose field errors read as the node's; it is run now and its
// output, exit status and duration show; the node's coming runs open per job; editing can be
// cancelled and the delete question taken back before it is deleted.
import { randomBytes } from 'node:crypto';

export const title = 'cron jobs: create with a live run preview, run now, read the output';

export default async function ({ page, shot, expect, openView }) {
  const name = `hello-${randomBytes(3).toString('hex')}`;
  await openView('cron', 'Cron jobs');
  const rule = (await page.locator('.cron-rule').textContent()) ?? '';
  expect(rule.includes('Day of month and day of week must both match'), `rule note reads ${JSON.stringify(rule)}`);

  await page.locator('button:text-is("New job")').click();
  const form = page.locator('form.cron-form');
  await form.waitFor();
  const field = (label) => form.locator('label.field', { hasText: label }).locator('input').first();
  await field('Name').fill(name);
  await field('Command').fill(`echo ${name}`);
  await field('Minute').fill('*/15');
  await field('Hour').fill('3');
  const preview = form.locator('.cron-preview li');
  await page.waitForFunction(() => document.querySelectorAll('.cron-preview li').length === 5);
  const heading = (await form.locator('.cron-preview h3').textContent()) ?? '';
  expect(heading.includes('*/15 3 * * *'), `preview heading reads ${JSON.stringify(heading)}`);
  const first = (await preview.first().textContent()) ?? '';
  expect(/:(00|15|30|45)/.test(first), `first run ${JSON.stringify(first)} is not on a quarter hour`);

  // A bad field is named as the node names it, and the preview waits for it.
  await field('Hour').fill('24');
  await form.locator('.field-error:text-is(\'invalid hour field "24": invalid cron value: 24\')').waitFor();
  expect((await preview.count()) === 0, 'the preview still lists runs for a bad hour');
  await field('Hour').fill('3');
  await page.waitForFunction(() => document.querySelectorAll('.cron-preview li').length === 5);
  await shot('cron-form');

  await form.locator('button:text-is("Create job")').click();
  await page.waitForSelector(`.notice-good:text-is("${name} created.")`);
  const row = page.locator('.cron-table tbody tr', { hasText: name }).first();
  expect(((await row.textContent()) ?? '').includes('Never run'), 'a new job does not read "Never run"');

  await row.locator('button:text-is("Run now")').click();
  const output = page.locator('.cron-panel pre.cron-output');
  await output.waitFor();
  expect(((await output.textContent()) ?? '').trim() === name, 'the run output is not the echoed name');
  await row.locator('.badge:text-is("Exit 0")').waitFor();
  const duration = ((await row.locator('td[data-label="Duration"]').textContent()) ?? '').trim();
  expect(/^[0-9.]+ (ms|µs|s)$/.test(duration), `duration reads ${JSON.stringify(duration)}`);
  await shot('cron');

  await row.locator('button:text-is("Next runs")').click();
  await page.waitForFunction(() => document.querySelectorAll('.cron-panel li').length === 10);

  // Cancel closes the edit form unsaved; Keep takes the delete question back. The question is
  // an alert dialog that takes the focus, and Keep gives it back to the row's Delete button.
  await row.locator('button:text-is("Edit")').click();
  await form.locator('button:text-is("Cancel")').click();
  await form.waitFor({ state: 'detached' });
  await row.locator('button:text-is("Delete")').click();
  const question = row.locator(`[role="alertdialog"] .small:text-is("Delete ${name}?")`);
  await question.waitFor();
  await page.waitForFunction(() => document.activeElement?.closest('[role="alertdialog"]') !== null);
  expect(await question.evaluate((q) => q === document.activeElement), 'the delete question does not have the focus');
  await row.locator('button:text-is("Keep")').click();
  await row.locator('button.btn-danger-ghost:text-is("Delete")').waitFor();
  await page.waitForFunction(() => document.activeElement?.textContent?.trim() === 'Delete');

  await row.locator('button:text-is("Delete")').click();
  await row.locator('button.btn-danger:text-is("Delete")').click();
  await page.waitForSelector(`.notice-good:text-is("${name} deleted.")`);
}
