// The operations view: a backup is created and listed with its size, date, encryption and
// checksum state; the restore waits for the backup's exact name (and is cancelled here, since
// a restore ends every session; the dialog takes the focus and closes on Escape); a second
// backup is deleted after its confirmation.
export const title = 'the operations view creates, lists and deletes backups; restore asks for the name';

export default async function (ctx) {
  const { page, expect } = ctx;
  await ctx.openView('operations', 'Operations');
  const panel = page.locator('section[aria-labelledby="backups-h"]');
  await panel.waitFor();
  const rows = panel.locator('tr[data-backup]');
  const before = await rows.count();

  await panel.getByRole('button', { name: 'Create backup' }).click();
  await panel.locator('.notice-good').waitFor();
  await page.waitForFunction((n) => document.querySelectorAll('tr[data-backup]').length === n + 1, before);
  const first = rows.first();
  const name = await first.getAttribute('data-backup');
  expect(/^morvek-backup-\d{8}-\d{6}(-\d+)?\.tar\.gz$/.test(name || ''), `unexpected backup name ${name}`);
  const text = await first.innerText();
  expect(/\d+(\.\d)? (B|KiB|MiB)/.test(text), `no size in the row: ${text}`);
  expect(text.includes('Plain') || text.includes('Encrypted'), `no encryption state: ${text}`);
  expect(text.includes('SHA-256'), `no checksum state: ${text}`);

  // Restore: the button stays disabled until the exact name is typed.
  await first.getByRole('button', { name: 'Restore…' }).click();
  const dialog = panel.locator('[role="alertdialog"]');
  await dialog.waitFor();
  const apply = dialog.getByRole('button', { name: 'Restore database' });
  await dialog.locator('input.restore-confirm').fill('morvek-backup');
  expect(await apply.isDisabled(), 'restore enabled for a wrong name');
  await dialog.locator('input.restore-confirm').fill(name);
  expect(!(await apply.isDisabled()), 'restore still disabled for the right name');
  await ctx.shot('operations-restore-confirmation');
  await dialog.getByRole('button', { name: 'Cancel' }).click();
  // The dialog takes the focus (its name field), closes on Escape and gives the focus back.
  await first.getByRole('button', { name: 'Restore…' }).click();
  await dialog.waitFor();
  const onField = await page.evaluate(() => document.activeElement?.classList.contains('restore-confirm'));
  expect(onField, 'the restore dialog did not take the focus');
  await page.keyboard.press('Escape');
  await dialog.waitFor({ state: 'detached' });
  const back = await page.evaluate(() => document.activeElement?.textContent?.trim());
  expect(back === 'Restore…', `after Escape the focus is on ${JSON.stringify(back)}`);

  // A second backup, then delete it.
  await panel.getByRole('button', { name: 'Create backup' }).click();
  await page.waitForFunction((n) => document.querySelectorAll('tr[data-backup]').length === n + 2, before);
  const newest = rows.first();
  const doomed = await newest.getAttribute('data-backup');
  await newest.getByRole('button', { name: 'Delete' }).click();
  await newest.getByRole('button', { name: 'Delete' }).click();
  await page.waitForFunction(
    (n) => !document.querySelector(`tr[data-backup="${n}"]`), doomed);
  expect(await rows.count() === before + 1, 'the deleted backup is still listed');
  await ctx.shot('operations');
}
