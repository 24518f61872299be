// The file editor in a long folder and a mixed upload: 200 files in one folder, the 41st opened
// from its row brings the editor into view with its text focused (not thousands of pixels below
// the click); an upload of three files of which one is refused names that file and says that
// none was stored, and the folder holds no new file; a cancelled upload is a note naming the file.
import { randomBytes } from 'node:crypto';

export const title = 'files: the editor in view in a long folder, a mixed upload naming the refused file';

export default async function ({ page, shot, expect, openView }) {
  const dir = `long-${randomBytes(3).toString('hex')}`;
  await openView('overview', 'Overview');
  // One upload request of 200 small files.
  const made = await page.evaluate(async (dir) => {
    const csrf = document.cookie.match(/(?:^|;\s*)csrf_token=([^;]*)/)?.[1] ?? '';
    const form = new FormData();
    form.append('path', `/${dir}`);
    for (let i = 1; i <= 200; i++) {
      form.append('files', new Blob([`file ${i}\n`], { type: 'text/plain' }), `f${String(i).padStart(3, '0')}.txt`);
    }
    const res = await fetch('/api/v1/files/upload', { method: 'POST', body: form, headers: { 'X-CSRF-Token': decodeURIComponent(csrf) } });
    return { status: res.status, body: await res.json().catch(() => null) };
  }, dir);
  expect(made.status === 200 && made.body?.data?.count === 200, `the 200 files answered ${made.status} ${JSON.stringify(made.body?.error)}`);

  await page.setViewportSize({ width: 1366, height: 768 });
  await openView('files', 'Files');
  await page.locator('.files-tree .tree-link', { hasText: dir }).click();
  await page.waitForSelector(`.crumb[aria-current="page"]:text-is("${dir}")`);
  const name = 'f041.txt';
  const link = page.locator('.files-table tbody button.name-link', { hasText: name });
  await link.scrollIntoViewIfNeeded();
  await link.click();
  const editor = page.locator('section.editor');
  await editor.locator('h2', { hasText: name }).waitFor();
  await page.waitForFunction(() => document.activeElement?.id === 'editor-text');
  const box = await editor.boundingBox();
  const viewport = page.viewportSize();
  expect(box && box.y >= 0 && box.y < viewport.height - 100, `the editor starts at ${box?.y} in a ${viewport.height} px view`);
  expect((await page.locator('#editor-text').inputValue()) === 'file 41\n', 'the editor shows another file');
  await shot('editor-in-view');
  // Closing brings the user back to the row they opened.
  await editor.locator('button:text-is("Close")').click();
  await page.waitForFunction((n) => document.activeElement?.textContent?.includes(n), name);

  // A mixed upload: the refusal names the file and what became of the others.
  const before = await page.locator('.files-table tbody tr').count();
  await page.setInputFiles('.upload-btn input[type=file]', [
    { name: 'notes-a.txt', mimeType: 'text/plain', buffer: Buffer.from('a\n') },
    { name: 'photo.jpg', mimeType: 'image/jpeg', buffer: Buffer.from('this is no picture') },
    { name: 'notes-b.txt', mimeType: 'text/plain', buffer: Buffer.from('b\n') },
  ]);
  const refusal = ((await (await page.waitForSelector('.notice-bad')).textContent()) ?? '').trim();
  expect(refusal.startsWith('photo.jpg was refused (') && refusal.includes('none of the 3 files was stored'), `the refusal reads ${JSON.stringify(refusal)}`);
  expect((await page.locator('.files-table tbody tr').count()) === before, 'the folder changed');
  expect((await page.locator('.files-table tbody button.name-link', { hasText: 'notes-a.txt' }).count()) === 0, 'a file of the refused upload was stored');
  await shot('upload-refused');

  // An upload cancelled while under way is a note naming the file, not a failure. The request
  // is held in the browser, so the node never sees it.
  let held;
  await page.route('**/api/v1/files/upload', (route) => {
    held = route;
  });
  await page.setInputFiles('.upload-btn input[type=file]', [
    { name: 'big-report.pdf', mimeType: 'application/pdf', buffer: Buffer.alloc(4096, 1) },
  ]);
  await page.locator('.upload-card button:text-is("Cancel")').click();
  const note = ((await (await page.waitForSelector('.notice-info:has-text("cancelled")')).textContent()) ?? '').trim();
  expect(note === 'Upload of big-report.pdf cancelled.', `the cancelled upload reads ${JSON.stringify(note)}`);
  expect((await page.locator('.notice-bad').count()) === 0, 'the cancelled upload is told as a failure');
  await page.unroute('**/api/v1/files/upload');
  await held?.abort().catch(() => {});
}
