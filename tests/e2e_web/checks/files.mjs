// The Files view: the folder tree and the listing, several files uploaded at once with the
// progress bar, the editor saving a small file, rename, permissions, a delete that asks first,
// and an archive of the selected entries unpacked again. Everything happens in a folder of its
// own below the node's application directory.
import { randomBytes } from 'node:crypto';

export const title = 'the files view browses, uploads with progress, edits, renames, archives and deletes';

const row = (page, name) =>
  page.locator('.files-table tbody tr', { has: page.locator(`td:nth-child(2) :text-is("${name}")`) });

export default async function ({ page, api, shot, expect, openView }) {
  const dir = `site-${randomBytes(3).toString('hex')}`;
  await openView('overview', 'Overview');
  for (const [path, content] of [
    [`/${dir}/index.html`, '<h1>Welcome</h1>\n'],
    [`/${dir}/css/main.css`, 'body { margin: 0; }\n'],
    [`/${dir}/notes.txt`, 'first\n'],
  ]) {
    const r = await api('POST', '/api/v1/files/write', { path, content });
    expect(r.status === 200, `writing ${path} gave ${r.status}`);
  }

  await openView('files', 'Files');
  await page.locator('.files-tree .tree-link', { hasText: dir }).click();
  await page.waitForSelector(`.crumb[aria-current="page"]:text-is("${dir}")`);
  const names = await page.locator('.files-table tbody td:nth-child(2)').allInnerTexts();
  expect(
    JSON.stringify(names.map((n) => n.trim())) === JSON.stringify(['css', 'index.html', 'notes.txt']),
    `listing shows ${JSON.stringify(names)}`,
  );

  // Two files in one upload, slowed down so the progress bar can be seen.
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Network.enable');
  await cdp.send('Network.emulateNetworkConditions', {
    offline: false,
    latency: 0,
    downloadThroughput: -1,
    uploadThroughput: 1.5 * 1024 * 1024,
  });
  await page.setInputFiles('.upload-btn input[type=file]', [
    { name: 'photo.txt', mimeType: 'text/plain', buffer: Buffer.alloc(3 << 20, 'p') },
    { name: 'readme.md', mimeType: 'text/markdown', buffer: Buffer.from('# Read me\n') },
  ]);
  const bar = page.locator('progress.upload-bar');
  if (await bar.isVisible({ timeout: 3000 }).catch(() => false)) {
    // A picture once some of it has gone, when the upload is still running by then.
    await page
      .waitForFunction(() => (document.querySelector('progress.upload-bar')?.value ?? 100) >= 20, null, {
        timeout: 3000,
      })
      .catch(() => {});
    if (await bar.isVisible()) await shot('files-upload-progress');
  }
  await page.waitForSelector('.notice-good:text("Uploaded 2 files.")', { timeout: 20000 });
  await cdp.send('Network.emulateNetworkConditions', {
    offline: false,
    latency: 0,
    downloadThroughput: -1,
    uploadThroughput: -1,
  });
  expect((await row(page, 'readme.md').count()) === 1, 'the uploaded readme.md is not listed');

  // The editor: change a small file and save it.
  await row(page, 'notes.txt').locator('.name-link').click();
  const editor = page.locator('#editor-text');
  await editor.waitFor();
  await editor.fill('first\nsecond\n');
  await page.locator('.editor .btn-primary', { hasText: 'Save' }).click();
  await page.waitForSelector('.notice-good:text("Saved notes.txt.")');
  const read = await api('GET', `/api/v1/files/read?path=/${dir}/notes.txt`);
  expect(read.body?.data?.content === 'first\nsecond\n', `saved content reads ${JSON.stringify(read.body)}`);
  await shot('files-editor');
  await page.locator('.editor .btn', { hasText: 'Close' }).click();

  // Rename, then permissions. The question of the next action takes the place of the line
  // about the saved file.
  await row(page, 'readme.md').locator('button', { hasText: 'Rename' }).click();
  await page.locator('.edit-row input').waitFor();
  expect((await page.locator('.notice-good:text("Saved notes.txt.")').count()) === 0, 'the saved line stays beside the next question');
  await page.locator('.edit-row input').fill('README.md');
  await page.locator('.edit-row button[type=submit]').click();
  await page.waitForSelector('.notice-good:text("Renamed readme.md to README.md.")');
  await row(page, 'README.md').locator('button', { hasText: 'Permissions' }).click();
  await page.locator('.edit-row input').fill('4755');
  await page.locator('.edit-row button[type=submit]').click();
  await page.waitForSelector('.edit-row .notice-bad');
  await page.locator('.edit-row input').fill('600');
  await page.locator('.edit-row button[type=submit]').click();
  await page.waitForSelector('.notice-good:text("Permissions of README.md set to 600.")');
  expect((await row(page, 'README.md').locator('td.mono').innerText()).trim() === '600', 'mode not shown as 600');

  // Archive everything selected as a zip, then unpack it beside itself.
  await page.locator('.files-table thead input[type=checkbox]').check();
  await page.locator('.selection-bar input').fill('bundle');
  await page.locator('.selection-bar select').selectOption('zip');
  await page.locator('.selection-bar button', { hasText: 'Create archive' }).click();
  await page.waitForSelector('.notice-good:text("Created bundle.zip")');
  await row(page, 'bundle.zip').locator('button', { hasText: 'Extract' }).click();
  await page.waitForSelector('.notice-good:text("into bundle.")');
  const unpacked = await api('GET', `/api/v1/files?path=/${dir}/bundle`);
  const got = (unpacked.body?.data?.entries ?? []).map((e) => e.name).join(',');
  expect(got === 'README.md,css,index.html,notes.txt,photo.txt', `bundle holds ${got}`);

  // Delete asks first; keeping leaves the file, confirming removes it.
  await row(page, 'photo.txt').locator('button', { hasText: 'Delete' }).click();
  await page.waitForSelector('.edit-row :text("This cannot be undone.")');
  await shot('files-delete-confirm');
  await page.locator('.edit-row button', { hasText: 'Keep' }).click();
  expect((await row(page, 'photo.txt').count()) === 1, 'keeping removed the file');
  await row(page, 'photo.txt').locator('button', { hasText: 'Delete' }).click();
  await page.locator('.edit-row button[type=submit]', { hasText: 'Delete' }).click();
  await page.waitForSelector('.notice-good:text("Deleted photo.txt.")');
  expect((await row(page, 'photo.txt').count()) === 0, 'photo.txt still listed');
  await shot('files');

  const cleanup = await api('POST', '/api/v1/files/delete', { path: `/${dir}` });
  expect(cleanup.status === 200, `cleaning up gave ${cleanup.status}`);
}
