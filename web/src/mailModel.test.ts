import { describe, expect, it } from 'vitest';
import { listSnippet, parseMembers, quotaUse, startingSender, webmailBoxes } from './mailModel';
import type { Mailbox } from './resources/mail';

describe('quotaUse', () => {
  it.each([
    [0, 100, 0, 'ok'],
    [74, 100, 74, 'ok'],
    [75, 100, 75, 'warning'],
    [90, 100, 90, 'critical'],
    [250, 100, 100, 'critical'],
    [5, 0, 0, 'unlimited'],
  ])('%d of %d MB is %d %% (%s)', (used, quota, percent, level) => {
    const q = quotaUse(used, quota);
    expect(q.percent).toBe(percent);
    expect(q.level).toBe(level);
  });
});

describe('parseMembers', () => {
  it('splits on commas, semicolons and white space and drops repeats in any case', () => {
    expect(parseMembers(' a@x.test, b@x.test;\nA@X.test  c@x.test,,')).toEqual([
      'a@x.test',
      'b@x.test',
      'c@x.test',
    ]);
    expect(parseMembers('   ')).toEqual([]);
  });
});

describe('webmailBoxes', () => {
  const box = (id: string, user: string, domain: string) =>
    ({ id, user_id: user, domain_name: domain }) as Mailbox;
  it('keeps the user’s mailboxes with a domain, in the node’s order', () => {
    const all = [box('3', 'u1', 'a.test'), box('2', 'u2', 'a.test'), box('1', 'u1', ''), box('0', 'u1', 'b.test')];
    expect(webmailBoxes(all, 'u1').map((m) => m.id)).toEqual(['3', '0']);
  });
});

describe('startingSender', () => {
  const mine = ['new@a.test', 'Sales@b.test'].map((email) => ({ email }) as Mailbox);
  it('keeps a chosen sender of the user’s in its stored spelling, else the mailbox webmail reads', () => {
    const cases: [Mailbox[], string, string][] = [
      [mine, 'sales@B.test', 'Sales@b.test'],
      [mine, '', 'new@a.test'],
      [mine, 'gone@c.test', 'new@a.test'],
      [[], 'sales@b.test', ''],
    ];
    for (const [boxes, chosen, want] of cases) expect(startingSender(boxes, chosen), chosen).toBe(want);
  });
});

describe('listSnippet', () => {
  it.each([
    ['A note for ben.\nSecond line.', 'A note for ben.\nSecond line.'],
    ['  ', ''],
    ['--b1\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nHallo', ''],
    ['This is a multi-part message in MIME format.\r\n--b1', ''],
    ['Content-Transfer-Encoding: base64', ''],
    ['Dear Ann, the content-type of the offer is a PDF.', 'Dear Ann, the content-type of the offer is a PDF.'],
    // An HTML-only message sent in base64: its text, not the encoded bytes (cut as the node cuts).
    ['PGh0bWw+PGhlYWQ+PHN0eWxlPnB7Y29sb3I6cmVkfTwvc3R5bGU+PC9oZWFkPjxib2R5PjxwPk91\r\nciB3aW50ZXIgc2FsZSAmYW1wOyBtb3JlOiAyMCYjMzc7IG9mZjwvcD48L2JvZHk+PC9odG1sPg==', 'Our winter sale & more: 20% off'],
    ['PGh0bWw+PGhlYWQ+PHN0eWxlPnB7Y29sb3I6cmVkfTwvc3R5bGU+PC9oZWFkPjxib2R5PjxwPk91ciB3aW50ZXIgc2FsZSAmYW1wO...', 'Our winter sale…'],
    ['PGh0bWw+PGhlYWQ+PHRpdGxlPk5ld3M8L3RpdGxlPjxzdHlsZT5ib2R5IHt7IG1hcmdpbjogMCB9fQ==...', ''],
    ['<html><body><p class=3D"x">Caf=C3=A9 opens at 9</p>=\r\n<p>Tea too</p></body></html>', 'Café opens at 9 Tea too'],
    ['<div>Plain &lt;b&gt; HTML</div>', 'Plain <b> HTML'],
    // A base64 body that is no text (an image sent as the message itself) shows nothing.
    ['iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk', ''],
    // An emoji in base64 HTML stays whole (not read as quoted-printable after "=10"), and inline
    // markup neither adds nor eats a blank.
    ['PGh0bWw+PGJvZHk+PHRhYmxlIGNlbGxwYWRkaW5nPTEwPjx0cj48dGQ+PGI+TnVyIGhldXRlPC9iPiEgQWxsZXMgNTAlIPCfjokgZ8O8bnN0aWdlcjwvdGQ+PC90cj48L3RhYmxlPjwvYm9keT48L2h0bWw+', 'Nur heute! Alles 50% 🎉 günstiger'],
    ['<p>Nur <b>heute</b> =F0=9F=8E=89 f=C3=BCr <i>alle</i>!</p>', 'Nur heute 🎉 für alle!'],
    ['<p>Eins</p><p>Zwei<br>Drei</p>', 'Eins Zwei Drei'],
    // Ordinary words are never taken for base64.
    ['Thanks', 'Thanks'],
  ])('%j reads %j', (raw, want) => expect(listSnippet(raw)).toBe(want));
});
