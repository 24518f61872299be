// Questions and forms that open in place take the focus, close on Escape and give the focus
// back to what opened them.
export const title = 'dialogs and in-place forms take the focus, close on Escape and give it back';

const activeText = (page) => page.evaluate(() => document.activeElement?.textContent?.trim() ?? '');

export default async function ({ page, expect, shot, openView }) {
  // The cron job form.
  await openView('cron', 'Cron jobs');
  await page.locator('.page-header button', { hasText: 'New job' }).click();
  await page.waitForSelector('#cron-form-h');
  const inForm = await page.evaluate(() => !!document.activeElement?.closest('section.card')?.querySelector('#cron-form-h'));
  expect(inForm, 'the new job form did not take the focus');
  await page.keyboard.press('Escape');
  await page.waitForSelector('#cron-form-h', { state: 'detached' });
  expect((await activeText(page)) === 'New job', `after Escape the focus is on ${JSON.stringify(await activeText(page))}`);

  // Adding a domain with Enter leaves the focus on the button that opened the form.
  await openView('domains', 'Domains');
  await page.locator('.page-header button', { hasText: 'Add domain' }).click();
  const name = `focus-${Date.now().toString(36)}.example`;
  await page.locator('section[aria-labelledby="domain-form-h"] input').first().fill(name);
  await page.keyboard.press('Enter');
  await page.waitForSelector('#domain-form-h', { state: 'detached' });
  await page.waitForFunction(() => document.activeElement && document.activeElement !== document.body);
  expect((await activeText(page)) === 'Add domain', `after adding the focus is on ${JSON.stringify(await activeText(page))}`);

  // A delete question closes on Escape and leaves the record.
  const rowOf = page.locator('tr', { hasText: name });
  await rowOf.locator('button', { hasText: 'Delete' }).click();
  await page.waitForSelector('[role=alertdialog]');
  await page.keyboard.press('Escape');
  await page.waitForSelector('[role=alertdialog]', { state: 'detached' });
  expect((await rowOf.count()) === 1, 'Escape deleted the domain');
  await rowOf.locator('button', { hasText: 'Delete' }).click();
  await page.locator('[role=alertdialog] button', { hasText: 'Delete' }).click();
  await rowOf.waitFor({ state: 'detached' });
  await shot('dialogs');
}
