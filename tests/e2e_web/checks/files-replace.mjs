// The Files view never replaces a file without asking: a rename onto an existing name is
// refused and the row asks; Escape takes the question back, Replace goes ahead. A folder with
// many entries and very long names stays inside its card (paged, names wrapped), also on a
// phone's screen.
import { rmSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { randomBytes } from 'node:crypto';

export const title = 'the files view asks before it replaces a file, and long or many names fit the screen';

const row = (page, name) =>
  page.locator('.files-table tbody tr', { has: page.locator(`td.name-cell :text-is("${name}")`) });

export default async function ({ page, api, shot, expect, openView }) {
  const dir = `replace-${randomBytes(3).toString('hex')}`;
  await openView('overview', 'Overview');
  for (const [name, content] of [['notes.txt', 'my notes'], ['bundle.zip', 'zip bytes']]) {
    const r = await api('POST', '/api/v1/files/write', { path: `/${dir}/${name}`, content });
    expect(r.status === 200, `writing ${name} gave ${r.status}`);
  }
  // Many entries and long names straight in the application directory, where the launcher
  // puts it (beside the environment file), when this run can reach it.
  const apps = process.env.VT_CONFIG_FILE ? join(dirname(process.env.VT_CONFIG_FILE), 'apps') : '';
  const long = `${'quarterly-report-of-the-regional-office-'.repeat(4)}final.txt`.slice(0, 180);
  if (apps) {
    for (let i = 0; i < 230; i++) writeFileSync(join(apps, dir, `file-${String(i).padStart(3, '0')}.txt`), 'x');
    writeFileSync(join(apps, dir, long), 'long');
  }

  await openView('files', 'Files');
  await page.locator('.files-tree .tree-link', { hasText: dir }).click();
  await page.waitForSelector(`.crumb[aria-current="page"]:text-is("${dir}")`);

  await row(page, 'bundle.zip').locator('button', { hasText: 'Rename' }).click();
  await page.locator('.edit-row input').fill('notes.txt');
  await page.locator('.edit-row button[type=submit]').click();
  await page.waitForSelector('.edit-row :text("already exists in this folder")');
  let read = await api('GET', `/api/v1/files/read?path=/${dir}/notes.txt`);
  expect(read.body?.data?.content === 'my notes', `the refused rename changed notes.txt: ${JSON.stringify(read.body)}`);
  expect(
    (await page.locator('.notice-good').count()) === 0,
    `a success line stands beside the question: ${await page.locator('.notice-good').allInnerTexts()}`,
  );
  await shot('files-replace-question');
  // Escape takes the question back and gives the focus to the row's Rename button.
  await page.keyboard.press('Escape');
  await page.waitForSelector('.edit-row', { state: 'detached' });
  const focused = await page.evaluate(() => document.activeElement?.textContent?.trim());
  expect(focused === 'Rename', `after Escape the focus is on ${JSON.stringify(focused)}`);

  await row(page, 'bundle.zip').locator('button', { hasText: 'Rename' }).click();
  await page.locator('.edit-row input').fill('notes.txt');
  await page.keyboard.press('Enter');
  await page.locator('.edit-row button[type=submit]', { hasText: 'Replace' }).click();
  await page.waitForSelector('.notice-good:text("Replaced bundle.zip onto notes.txt.")');
  read = await api('GET', `/api/v1/files/read?path=/${dir}/notes.txt`);
  expect(read.body?.data?.content === 'zip bytes', `after the replace notes.txt reads ${JSON.stringify(read.body)}`);
  expect((await row(page, 'bundle.zip').count()) === 0, 'bundle.zip is still listed');

  if (apps) {
    const pager = (await page.locator('.files-main .pager .muted').textContent())?.trim();
    expect(pager === '1–100 of 232', `pager reads ${JSON.stringify(pager)}`);
    expect((await page.locator('.files-table tbody tr').count()) === 100, 'not one page of 100 rows');
    await page.locator('.files-main .pager button', { hasText: 'Next' }).click();
    await page.locator('.files-main .pager button', { hasText: 'Next' }).click();
    await row(page, long).waitFor();
    for (const width of [1440, 390]) {
      await page.setViewportSize({ width, height: width > 400 ? 900 : 844 });
      const fit = await page.evaluate((name) => {
        const card = document.querySelector('.files-main').getBoundingClientRect();
        const cell = [...document.querySelectorAll('.files-table td.name-cell')].find((td) => td.textContent.includes(name));
        const tr = cell.closest('tr');
        const outside = [...tr.querySelectorAll('td, button, a')]
          .map((e) => e.getBoundingClientRect())
          .filter((r) => r.right > card.right + 1 || r.left < card.left - 1).length;
        return { outside, page: document.documentElement.scrollWidth, title: cell.querySelector('[title]')?.title };
      }, long);
      expect(fit.outside === 0, `${width}px: ${fit.outside} parts of the long row stand outside the card`);
      expect(fit.page <= width, `${width}px: the page is ${fit.page}px wide`);
      expect(fit.title === long, 'the long name has no title with the full name');
      await shot(`files-long-names-${width}`);
    }
    await page.setViewportSize({ width: 1280, height: 900 });
    rmSync(join(apps, dir), { recursive: true, force: true });
  } else {
    const r = await api('POST', '/api/v1/files/delete', { path: `/${dir}` });
    expect(r.status === 200, `cleaning up gave ${r.status}`);
  }
}
