// Pure helpers of the e-mail and webmail views: quota use of a mailbox, group member lists as
// typed, and which mailboxes webmail reads and sends from.
import type { Mailbox } from './resources/mail';

export interface QuotaUse {
  /** 0-100; 0 for a mailbox without a limit. */
  percent: number;
  level: 'ok' | 'warning' | 'critical' | 'unlimited';
  text: string;
}

/** Usage levels as the node words them elsewhere: critical from 90 %, warning from 75 %. */
export function quotaUse(usedMB: number, quotaMB: number): QuotaUse {
  if (quotaMB <= 0) return { percent: 0, level: 'unlimited', text: `${usedMB} MB, no limit` };
  const percent = Math.min(100, Math.round((usedMB / quotaMB) * 100));
  const level = percent >= 90 ? 'critical' : percent >= 75 ? 'warning' : 'ok';
  return { percent, level, text: `${usedMB} of ${quotaMB} MB` };
}

/** Addresses separated by commas, semicolons, blanks or line breaks; each once, in order. */
export function parseMembers(text: string): string[] {
  const seen = new Set<string>();
  const out: string[] = [];
  for (const part of text.split(/[\s,;]+/)) {
    const a = part.trim();
    if (a && !seen.has(a.toLowerCase())) {
      seen.add(a.toLowerCase());
      out.push(a);
    }
  }
  return out;
}

/**
 * The user's mailboxes that webmail can use, in the node's order (newest first): the first is
 * the one webmail reads.
 */
export function webmailBoxes(all: Mailbox[], userId: string): Mailbox[] {
  return all.filter((m) => m.user_id === userId && m.domain_name !== '');
}

/**
 * The sender the compose form starts with: the address chosen before, while it is still one of
 * the user's mailboxes (compared as the node compares senders, without regard to case), else
 * the mailbox webmail reads. A new mailbox therefore never changes a sender the user chose.
 */
export function startingSender(mine: Mailbox[], chosen: string): string {
  const kept = chosen ? mine.find((m) => m.email.toLowerCase() === chosen.toLowerCase()) : undefined;
  return kept?.email ?? mine[0]?.email ?? '';
}

/**
 * The node's snippet of a message (the first bytes after its header) as a list shows it, or
 * nothing when those bytes are the MIME structure of a multipart message rather than its text.
 * A single-part body sent in base64 (most HTML-only newsletters) is decoded, and an HTML body
 * is read as its visible text, so the list never shows encoded or marked-up bytes.
 */
export function listSnippet(snippet: string): string {
  let s = snippet.trim();
  if (!s) return '';
  if (s.startsWith('--') || /^This is a multi-part message/i.test(s) || /^content-[a-z-]+:/im.test(s)) return '';
  const cut = s.endsWith('...');
  if (cut) s = s.slice(0, -3);
  // A body is base64 or quoted-printable, never both: decoded base64 is not read as
  // quoted-printable again (its "=10" in "cellpadding=10" is markup, its emoji already text).
  const base64 = looksBase64(s);
  if (base64) {
    const decoded = decodeBase64Text(s);
    if (decoded === null) return '';
    s = decoded;
  }
  if (/^\s*<(!doctype|html|head|body|div|p|table|meta|style|span|center|a|img|h[1-6])\b/i.test(s)) {
    s = htmlText(!base64 && /=\r?\n|=[0-9A-F]{2}/.test(s) ? decodeQuotedPrintable(s) : s);
  }
  s = s.trim();
  return s && cut ? `${s}…` : s;
}

// Lines of base64 only, long and without spaces: no sentence looks like that.
function looksBase64(s: string): boolean {
  const lines = s.split(/\r?\n/).filter((l) => l !== '');
  return s.length >= 24 && lines.every((l) => /^[A-Za-z0-9+/]+={0,2}$/.test(l)) && lines[0].length >= 24;
}

// The text of a base64 fragment (cut at a whole group, and at a whole character), or null when
// it decodes to something that is not text (an image, a file).
function decodeBase64Text(s: string): string | null {
  const b64 = s.replace(/\s+/g, '');
  const whole = b64.slice(0, b64.length - (b64.length % 4));
  let bytes: Uint8Array;
  try {
    bytes = Uint8Array.from(atob(whole), (c) => c.charCodeAt(0));
  } catch {
    return null;
  }
  const text = new TextDecoder('utf-8').decode(bytes).replace(/\uFFFD+$/, '');
  // eslint-disable-next-line no-control-regex
  return /[\u0000-\u0008\u000E-\u001F\uFFFD]/.test(text) ? null : text;
}

function decodeQuotedPrintable(s: string): string {
  const bytes: number[] = [];
  const raw = s.replace(/=\r?\n/g, '');
  const encoder = new TextEncoder();
  for (let i = 0; i < raw.length; i++) {
    const hex = raw[i] === '=' ? raw.slice(i + 1, i + 3) : '';
    if (/^[0-9A-F]{2}$/i.test(hex)) {
      bytes.push(parseInt(hex, 16));
      i += 2;
    } else {
      // A whole character, both halves of a surrogate pair (an emoji) together.
      const ch = String.fromCodePoint(raw.codePointAt(i) ?? 0xfffd);
      for (const b of encoder.encode(ch)) bytes.push(b);
      i += ch.length - 1;
    }
  }
  return new TextDecoder('utf-8').decode(new Uint8Array(bytes)).replace(/\uFFFD+$/, '');
}

const entities: Record<string, string> = { amp: '&', lt: '<', gt: '>', quot: '"', apos: "'", nbsp: ' ' };

const inlineTag = /<\/?(a|abbr|b|bdi|bdo|cite|code|data|dfn|em|font|i|kbd|mark|q|s|samp|small|span|strike|strong|sub|sup|time|tt|u|var|wbr)\b[^>]*>/gi;

// The visible text of the start of an HTML body: no head, style or script, no tags, entities
// read (one cut short dropped), spaces collapsed. A head still open at the cut leaves nothing.
function htmlText(html: string): string {
  return html
    .replace(/<(head|style|script|title)\b[\s\S]*?(<\/\1\s*>|$)/gi, ' ')
    .replace(/<!--[\s\S]*?(-->|$)/g, ' ')
    // Inline markup joins its words to what is beside it ("<b>Nur heute</b>!"); any other tag
    // (a paragraph, a cell, a line break) parts them.
    .replace(inlineTag, '')
    .replace(/<[^>]*(>|$)/g, ' ')
    .replace(/&[#a-z0-9]*$/i, '')
    .replace(/&(#\d+|#x[0-9a-f]+|[a-z]+);/gi, (all, name: string) => {
      if (name[0] === '#') {
        const code = name[1] === 'x' || name[1] === 'X' ? parseInt(name.slice(2), 16) : parseInt(name.slice(1), 10);
        return Number.isFinite(code) && code > 0 && code <= 0x10ffff ? String.fromCodePoint(code) : ' ';
      }
      return entities[name.toLowerCase()] ?? all;
    })
    .replace(/\s+/g, ' ')
    .trim();
}
