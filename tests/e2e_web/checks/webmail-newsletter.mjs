// An HTML-only newsletter as most are sent: one text/html part in base64, with inline event
// handlers, and no Date header. The list previews its text (never the base64), the reader shows
// no empty Date, and the sanitised HTML reaches the page without a single handler, so the page's
// content policy has nothing to block.
import { mkdirSync, renameSync, writeFileSync } from 'node:fs';
import { randomBytes } from 'node:crypto';
import { join } from 'node:path';

export const title = 'webmail: an HTML-only base64 message previewed as text, read without handlers or an empty Date';

const html =
  '<html><head><style>p { color: teal }</style></head><body>' +
  '<p onclick="window.__ran = 1">Winter sale: everything half price</p>' +
  '<img src="cid:none" onerror="window.__ran = 2" alt="">' +
  '<a href="https://shop.example/" onmouseover="window.__ran = 3">Visit the shop</a>' +
  '</body></html>';

export default async function ({ page, api, expect, openView }) {
  const mailRoot = process.env.VT_MAIL_DIR;
  expect(mailRoot, 'VT_MAIL_DIR is not set: the check delivers into the Maildir');
  const tag = randomBytes(3).toString('hex');
  const domain = `news-${tag}.test`;
  const local = `reader-${tag}`;
  await openView('overview', 'Overview');
  const made = await api('POST', '/api/v1/domains', { name: domain, type: 'primary' });
  expect(made.status === 201, `adding ${domain} answered ${made.status}`);
  const box = await api('POST', '/api/v1/email/accounts', { domain_id: made.body.data.id, local_part: local, password: 'News-Reader-2026!' });
  expect(box.status === 201, `creating ${local} answered ${box.status}`);

  const dir = join(mailRoot, domain, local, 'Maildir');
  for (const d of ['tmp', 'new', 'cur']) mkdirSync(join(dir, d), { recursive: true });
  const raw = [
    'From: Shop <news@shop.example>',
    `To: ${local}@${domain}`,
    'Subject: Winter sale',
    'MIME-Version: 1.0',
    'Content-Type: text/html; charset=utf-8',
    'Content-Transfer-Encoding: base64',
    '',
    Buffer.from(html).toString('base64').replace(/(.{76})/g, '$1\r\n'),
    '',
  ].join('\r\n');
  const file = `${Date.now()}.${tag}.webcheck`;
  writeFileSync(join(dir, 'tmp', file), raw);
  renameSync(join(dir, 'tmp', file), join(dir, 'new', file));

  const blocked = [];
  page.on('console', (m) => {
    if (/inline event handler/i.test(m.text())) blocked.push(m.text());
  });
  await openView('webmail', 'Webmail');
  const picker = page.locator('.webmail-which select');
  // The administrator has other mailboxes too (the long one seeded for the layout walk).
  await picker.waitFor();
  await picker.selectOption(`${local}@${domain}`);
  const item = page.locator('.message-list .message-item', { hasText: 'Winter sale' });
  await item.waitFor();
  const preview = ((await item.locator('.message-snippet').textContent()) ?? '').trim();
  expect(preview.startsWith('Winter sale: everything half price'), `the list previews ${JSON.stringify(preview)}`);

  await item.click();
  const shown = page.frameLocator('.webmail-read iframe.message-html').locator('body');
  await shown.locator('a:text-is("Visit the shop")').waitFor();
  const heads = await page.locator('.webmail-read .message-headers dt').allTextContents();
  expect(!heads.includes('Date'), `the reader shows a Date row: ${JSON.stringify(heads)}`);
  const handlers = await shown.evaluate((el) =>
    [...el.querySelectorAll('*')].flatMap((e) => [...e.attributes].filter((a) => a.name.startsWith('on')).map((a) => `${e.tagName}.${a.name}`)),
  );
  expect(handlers.length === 0, `handlers reach the page: ${handlers.join(', ')}`);
  await shown.locator('p').click();
  expect((await page.evaluate(() => window.__ran)) === undefined, 'a handler of the message ran');
  expect(blocked.length === 0, `the content policy had to block: ${blocked.join('; ')}`);
}
