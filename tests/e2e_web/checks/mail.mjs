// Domains, e-mail and webmail views: a domain is added, two mailboxes are created under it,
// a message is written in webmail from the first to the second, and it is read in the second,
// which webmail opens as the newest mailbox; then it is deleted there.
import { randomBytes } from 'node:crypto';

export const title = 'domains, mailboxes and webmail: add, create two, send, read, delete';

const PASSWORD = 'Check-Mailbox-2026!';

export default async function ({ page, shot, expect, openView }) {
  const tag = randomBytes(3).toString('hex');
  const domain = `mail-${tag}.test`;
  const sender = `ann-${tag}`;
  const reader = `ben-${tag}`;
  const subject = `Hello ${tag}`;

  await openView('domains', 'Domains');
  await page.locator('button:text-is("Add domain")').click();
  const domainForm = page.locator('form.domain-form');
  await domainForm.locator('label.field', { hasText: 'Name' }).locator('input').fill(domain);
  await domainForm.locator('button:text-is("Add domain")').click();
  await page.waitForSelector(`.notice-good:has-text("${domain} added.")`);
  await page.locator('.domain-table tbody tr', { hasText: domain }).waitFor();
  await shot('domains');

  await openView('email', 'E-mail');
  for (const local of [sender, reader]) {
    await page.locator('button:text-is("New mailbox")').click();
    const form = page.locator('form.mailbox-form');
    await form.locator('input[aria-label="Local part"]').fill(local);
    await form.locator('select[aria-label="Domain"]').selectOption({ label: domain });
    await form.locator('label.field', { hasText: 'Password' }).locator('input').fill(PASSWORD);
    await form.locator('button:text-is("Create mailbox")').click();
    await page.waitForSelector(`.notice-good:has-text("${local}@${domain} created")`);
  }
  const row = page.locator('.mailbox-table tbody tr', { hasText: `${reader}@${domain}` }).first();
  await row.waitFor();
  expect(((await row.textContent()) ?? '').includes('0 of 100 MB'), 'the quota use does not read "0 of 100 MB"');
  await shot('email');

  await openView('webmail', 'Webmail');
  const subtitle = (await page.locator('.page-header p').textContent()) ?? '';
  expect(subtitle.includes(`${reader}@${domain}`), `webmail reads ${JSON.stringify(subtitle)}`);
  await page.locator('button:text-is("Write")').click();
  const compose = page.locator('form.compose-form');
  await compose.locator('label.field', { hasText: 'From' }).locator('select').selectOption(`${sender}@${domain}`);
  await compose.locator('label.field', { hasText: 'To' }).locator('input').fill(`${reader}@${domain}`);
  await compose.locator('label.field', { hasText: 'Subject' }).locator('input').fill(subject);
  await compose.locator('textarea').fill(`A note for ${reader}.\nSecond line.`);
  await compose.locator('button:text-is("Send")').click();
  await page.waitForSelector(`.notice-good:text-is("Delivered to ${reader}@${domain}.")`);

  const item = page.locator('.message-list .message-item', { hasText: subject });
  await item.waitFor();
  expect(((await item.textContent()) ?? '').includes(`A note for ${reader}.`), 'the list shows no snippet');
  await item.click();
  const body = page.locator('.webmail-read pre.message-body');
  await body.waitFor();
  expect(((await body.textContent()) ?? '').includes('Second line.'), 'the message body is not shown');
  const headers = (await page.locator('.message-headers').textContent()) ?? '';
  expect(headers.includes(`${sender}@${domain}`), `headers read ${JSON.stringify(headers)}`);
  await shot('webmail');

  await page.locator('.webmail-read button:text-is("Delete")').click();
  await page.locator('.webmail-read button.btn-danger:text-is("Delete")').click();
  await page.waitForSelector(`.notice-good:text-is("Message “${subject}” deleted.")`);
  expect((await item.count()) === 0, 'the deleted message is still listed');
}
