// Domains, e-mail and webmail views: a domain is added, two mailboxes are created under it,
// a message is written in webmail from the first to the second, and it is read in the second,
// which webmail opens as the newest mailbox and says so beside the other; the list dates the
// message as the rest of the application does; the sender chosen stays chosen after a reload
// and after a third mailbox is created; then the message is deleted.
import { randomBytes } from 'node:crypto';

export const title = 'domains, mailboxes and webmail: add, create two, send, read, delete';

const PASSWORD = 'Check-Mailbox-2026!';

export default async function ({ page, api, shot, expect, openView }) {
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
  // The subtitle names the mailbox read once the list of mailboxes has come.
  const header = page.locator('.page-header p');
  await header.filter({ hasText: `${reader}@${domain}` }).waitFor().catch(() => {});
  const subtitle = (await header.textContent()) ?? '';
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
  const note = ((await page.locator('.webmail-which').textContent()) ?? '').replace(/\s+/g, ' ');
  expect(note.includes(`${reader}@${domain}`) && note.includes(`${sender}@${domain}`), `the note reads ${JSON.stringify(note)}`);
  // The header's RFC 5322 date ("Wed, 16 Dec 2026 21:50:00 +0000") is shown as every other time.
  const date = ((await item.locator('.message-top .small').textContent()) ?? '').trim();
  expect(date && !/[+-]\d{4}$/.test(date) && !/^[A-Z][a-z]{2},/.test(date), `the list dates the message ${JSON.stringify(date)}`);
  await item.click();
  const body = page.locator('.webmail-read pre.message-body');
  await body.waitFor();
  expect(((await body.textContent()) ?? '').includes('Second line.'), 'the message body is not shown');
  const headers = (await page.locator('.message-headers').textContent()) ?? '';
  expect(headers.includes(`${sender}@${domain}`), `headers read ${JSON.stringify(headers)}`);
  await shot('webmail');

  // The chosen sender is kept: after a reload, and after another mailbox becomes the newest.
  const fromNow = async () => {
    await page.reload();
    await page.waitForSelector('.page-header h1:text-is("Webmail")');
    await page.locator('.webmail-which').waitFor();
    await page.locator('button:text-is("Write")').click();
    const from = await page.locator('form.compose-form label.field', { hasText: 'From' }).locator('select').inputValue();
    await page.locator('form.compose-form button:text-is("Cancel")').click();
    return from;
  };
  expect((await fromNow()) === `${sender}@${domain}`, 'the sender is not kept across a reload');
  const domains = await api('GET', '/api/v1/domains?page=1&per_page=100');
  const domainId = domains.body.data.items.find((d) => d.name === domain).id;
  const third = await api('POST', '/api/v1/email/accounts', { domain_id: domainId, local_part: `cy-${tag}`, password: PASSWORD, quota_mb: 10 });
  expect(third.status === 201 || third.status === 200, `a third mailbox answered ${third.status}`);
  expect((await fromNow()) === `${sender}@${domain}`, 'a new mailbox changed the chosen sender');
  await api('DELETE', `/api/v1/email/accounts/${third.body.data.id}`);
  await page.reload();
  await page.waitForSelector('.page-header h1:text-is("Webmail")');
  await item.click();
  await body.waitFor();

  await page.locator('.webmail-read button:text-is("Delete")').click();
  await page.locator('.webmail-read button.btn-danger:text-is("Delete")').click();
  await page.waitForSelector(`.notice-good:text-is("Message “${subject}” deleted.")`);
  expect((await item.count()) === 0, 'the deleted message is still listed');
}
