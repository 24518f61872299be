// Webmail reads mail as mail and lets the user choose the mailbox: three mailboxes of the
// administrator, a multipart message (encoded-word subject and sender, quoted-printable text and
// HTML alternatives, a PDF attachment) delivered into the middle one's Maildir as the node's
// delivery leaves it. Webmail opens the newest; the middle one is picked and kept across a
// reload; the message is listed and read decoded, the attachment listed by name and size, the
// HTML part sanitised, the source one click away; the page stays within a phone's width; a
// mailbox that is not the caller's is refused.
import { mkdirSync, renameSync, writeFileSync } from 'node:fs';
import { randomBytes } from 'node:crypto';
import { join } from 'node:path';

export const title = 'webmail: three mailboxes to choose from, a multipart message read decoded';

const PASSWORD = 'Check-Mailbox-2026!';
const SUBJECT = 'Grüße aus München – Angebot №7';

function message(to) {
  return [
    'From: =?utf-8?q?J=C3=BCrgen_M=C3=BCller?= <jm@example.test>',
    `To: ${to}`,
    `Subject: =?utf-8?b?${Buffer.from(SUBJECT).toString('base64')}?=`,
    'Date: Wed, 16 Dec 2026 21:50:00 +0000',
    'MIME-Version: 1.0',
    'Content-Type: multipart/mixed; boundary="outer"',
    '',
    '--outer',
    'Content-Type: multipart/alternative; boundary="alt"',
    '',
    '--alt',
    'Content-Type: text/plain; charset=utf-8',
    'Content-Transfer-Encoding: quoted-printable',
    '',
    'Sehr geehrte Frau M=C3=BCller,=20',
    'anbei unser Angebot f=C3=BCr die Arbeiten, mit einer langen Zeile, die weich umbro=',
    'chen wird.',
    '--alt',
    'Content-Type: text/html; charset=utf-8',
    'Content-Transfer-Encoding: quoted-printable',
    '',
    '<p>Sehr geehrte Frau <b>M=C3=BCller</b>,</p><script>window.__ran =3D 1</script><img src=3Dx onerror=3D"window.__ran =3D 2">',
    '--alt--',
    '--outer',
    'Content-Type: application/pdf; name="angebot.pdf"',
    'Content-Disposition: attachment; filename="angebot.pdf"',
    'Content-Transfer-Encoding: base64',
    '',
    Buffer.from('%PDF-1.4\n% an offer of 2 KiB\n'.padEnd(2048, '.')).toString('base64').replace(/(.{76})/g, '$1\r\n'),
    '--outer--',
    '',
  ].join('\r\n');
}

export default async function ({ page, api, shot, expect, openView }) {
  const mailRoot = process.env.VT_MAIL_DIR;
  expect(mailRoot, 'VT_MAIL_DIR is not set: the check delivers into the Maildir');
  const tag = randomBytes(3).toString('hex');
  const domain = `mime-${tag}.test`;
  const locals = [`one-${tag}`, `two-${tag}`, `three-${tag}`];
  const addr = (l) => `${l}@${domain}`;

  await openView('overview', 'Overview');
  const made = await api('POST', '/api/v1/domains', { name: domain, type: 'primary' });
  expect(made.status === 201 || made.status === 200, `adding ${domain} answered ${made.status} ${JSON.stringify(made.body)}`);
  const domains = await api('GET', '/api/v1/domains?page=1&per_page=100');
  const domainId = domains.body.data.items.find((d) => d.name === domain).id;
  const ids = [];
  for (const local of locals) {
    const r = await api('POST', '/api/v1/email/accounts', { domain_id: domainId, local_part: local, password: PASSWORD, quota_mb: 10 });
    expect(r.status === 201 || r.status === 200, `creating ${local} answered ${r.status}`);
    ids.push(r.body.data.id);
  }
  // Delivered into the middle mailbox as a delivery does: written in tmp/, moved into new/.
  const box = join(mailRoot, domain, locals[1], 'Maildir');
  for (const d of ['tmp', 'new', 'cur']) mkdirSync(join(box, d), { recursive: true });
  const file = `${Date.now()}.${tag}.webcheck`;
  writeFileSync(join(box, 'tmp', file), message(addr(locals[1])));
  renameSync(join(box, 'tmp', file), join(box, 'new', file));

  await openView('webmail', 'Webmail');
  const picker = page.locator('.webmail-which select');
  await picker.waitFor();
  expect((await picker.inputValue()) === addr(locals[2]), `webmail opens ${await picker.inputValue()}, not the newest`);
  const options = await picker.locator('option').allTextContents();
  expect(locals.every((l) => options.includes(addr(l))), `the picker offers ${JSON.stringify(options)}`);
  await picker.selectOption(addr(locals[1]));
  const item = page.locator('.message-list .message-item', { hasText: SUBJECT });
  await item.waitFor();
  // The pick is kept across a reload.
  await page.reload();
  await page.waitForSelector('.page-header h1:text-is("Webmail")');
  await page.locator('.webmail-which select').waitFor();
  expect((await page.locator('.webmail-which select').inputValue()) === addr(locals[1]), 'the chosen mailbox was not kept');
  await item.waitFor();
  const listed = (await item.textContent()) ?? '';
  expect(listed.includes('Jürgen Müller') && !listed.includes('=?utf-8?') && !listed.includes('--outer'), `the list reads ${JSON.stringify(listed)}`);

  await item.click();
  const body = page.locator('.webmail-read pre.message-body');
  await body.waitFor();
  const text = (await body.textContent()) ?? '';
  expect(text.includes('Sehr geehrte Frau Müller, \nanbei unser Angebot für die Arbeiten, mit einer langen Zeile, die weich umbrochen wird.'), `the body reads ${JSON.stringify(text)}`);
  expect(!/=20|=\r?\n|--alt|Content-Type|<p>/.test(text), `the body shows MIME: ${JSON.stringify(text)}`);
  const headers = (await page.locator('.message-headers').textContent()) ?? '';
  expect(headers.includes(SUBJECT) && headers.includes('Jürgen Müller <jm@example.test>'), `headers read ${JSON.stringify(headers)}`);
  const attachment = page.locator('.message-attachments .attachment');
  expect((await attachment.count()) === 1, 'the attachment is not listed');
  const att = [
    ((await attachment.locator('.attachment-name').textContent()) ?? '').trim(),
    ((await attachment.locator('.small').textContent()) ?? '').trim(),
  ];
  expect(att.join(' ') === 'angebot.pdf 2.0 KB', `the attachment reads ${JSON.stringify(att)}`);
  const download = page.waitForEvent('download');
  await attachment.click();
  expect((await download).suggestedFilename() === 'angebot.pdf', 'the download has another name');
  await shot('webmail-read');

  // The HTML part is shown sanitised: its script and handler never run.
  await page.locator('.webmail-read button:text-is("Show HTML")').click();
  const html = page.frameLocator('.webmail-read iframe.message-html');
  await html.locator('b:text-is("Müller")').waitFor();
  expect((await html.locator('script').count()) === 0, 'the HTML part keeps its script');
  expect((await page.evaluate(() => window.__ran)) === undefined, 'the message ran code');
  await page.locator('.webmail-read button:text-is("Show source")').click();
  const source = (await page.locator('.webmail-read pre.message-source').textContent()) ?? '';
  expect(source.includes('Content-Transfer-Encoding: quoted-printable'), 'the source is not shown');

  // On a phone the long subject wraps instead of widening the page.
  await page.setViewportSize({ width: 390, height: 844 });
  await page.locator('.webmail-read button:text-is("Hide source")').click();
  const width = await page.evaluate(() => document.documentElement.scrollWidth);
  expect(width <= 390, `the page is ${width} px wide on a phone`);
  await shot('webmail-phone');
  await page.setViewportSize({ width: 1280, height: 900 });

  // The node reads only the caller's own mailboxes.
  const other = await api('GET', `/api/v1/webmail/messages?mailbox=${encodeURIComponent(`nobody-${tag}@${domain}`)}&folder=INBOX`);
  expect(other.status === 403 && other.body?.error?.code === 'MAILBOX_FORBIDDEN', `another mailbox answered ${other.status} ${JSON.stringify(other.body)}`);
  const chosen = await api('GET', `/api/v1/webmail/messages?mailbox=${encodeURIComponent(addr(locals[1]))}&folder=INBOX`);
  expect(chosen.status === 200 && chosen.body.data.messages.length === 1, `the chosen mailbox lists ${JSON.stringify(chosen.body)}`);

  for (const id of ids) await api('DELETE', `/api/v1/email/accounts/${id}`);
}
