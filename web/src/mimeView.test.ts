import { describe, expect, it } from 'vitest';
import { headerText, readMessage, withoutHandlers } from './mimeView';

// A message as mainstream clients send it: encoded-word subject and sender, a text and an HTML
// alternative in quoted-printable, and a base64 attachment.
const multipart = [
  'From: =?utf-8?q?J=C3=BCrgen_M=C3=BCller?= <jm@example.test>',
  'To: ann@example.test',
  'Subject: =?utf-8?b?R3LDvMOfZSBhdXMgTcO8bmNoZW4g4oCTIEFuZ2Vib3Qg4oSWNw==?=',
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
  'dies ist eine lange Zeile, die weich umbrochen wird und dann wei=',
  'tergeht.',
  '--alt',
  'Content-Type: text/html; charset=utf-8',
  'Content-Transfer-Encoding: quoted-printable',
  '',
  '<p>Sehr geehrte Frau M=C3=BCller,</p><script>alert(1)</script>',
  '--alt--',
  '--outer',
  'Content-Type: application/pdf; name="angebot.pdf"',
  'Content-Disposition: attachment; filename="angebot.pdf"',
  'Content-Transfer-Encoding: base64',
  '',
  'JVBERi0xLjQKJcOkw7zDtsOfCg==',
  '--outer--',
  '',
].join('\r\n');

describe('readMessage', () => {
  it('decodes headers, picks the text part and lists the attachment', async () => {
    const m = await readMessage(multipart);
    expect(m.subject).toBe('Grüße aus München – Angebot №7');
    expect(m.from).toBe('Jürgen Müller <jm@example.test>');
    expect(m.to).toBe('ann@example.test');
    expect(m.text).toContain('Sehr geehrte Frau Müller, \ndies ist eine lange Zeile, die weich umbrochen wird und dann weitergeht.');
    expect(m.text).not.toMatch(/=20|=\r?\n|--alt|Content-Type/);
    expect(m.html).toContain('<p>Sehr geehrte Frau Müller,</p>');
    expect(m.attachments.map((a) => [a.name, a.type, a.size])).toEqual([['angebot.pdf', 'application/pdf', 19]]);
  });

  it('reads a plain message and an HTML-only one', async () => {
    const plain = await readMessage('Subject: hi\r\n\r\nline one\r\nline two\r\n');
    expect([plain.subject, plain.text.trim(), plain.attachments.length]).toEqual(['hi', 'line one\nline two', 0]);
    const html = await readMessage('Subject: h\r\nContent-Type: text/html; charset=iso-8859-1\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n<b>Gr=FC=DFe</b>\r\n');
    expect(html.html).toContain('<b>Grüße</b>');
  });
});

describe('headerText', () => {
  const cases: [string, string][] = [
    ['', ''],
    ['plain subject', 'plain subject'],
    ['=?utf-8?b?R3LDvMOfZQ==?=', 'Grüße'],
    ['=?iso-8859-1?q?M=FCnchen?= und =?utf-8?q?K=C3=B6ln?=', 'München und Köln'],
    ['folded\r\n line', 'folded line'],
  ];
  for (const [raw, want] of cases) {
    it(JSON.stringify(raw), () => expect(headerText(raw)).toBe(want));
  }
});

describe('withoutHandlers', () => {
  it.each([
    ['<p onclick="go()">Hi</p>', '<p >Hi</p>'],
    ['<img src=x onerror=alert(1)>', '<img src=x >'],
    ["<img/onerror='a()'/src=x>", '<img//src=x>'],
    ['<a href="/" onmouseover = "x" ONFOCUS="y">on</a>', '<a href="/"  >on</a>'],
    ['<div data-onclick="keep" title="onclick=x">onclick=x in text</div>', '<div data-onclick="keep" title="onclick=x">onclick=x in text</div>'],
    ['<input autofocus onfocus>', '<input autofocus >'],
  ])('%j becomes %j', (html, want) => expect(withoutHandlers(html)).toBe(want));
});
