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
 */
export function listSnippet(snippet: string): string {
  const s = snippet.trim();
  if (!s) return '';
  if (s.startsWith('--') || /^This is a multi-part message/i.test(s) || /^content-[a-z-]+:/im.test(s)) return '';
  return s;
}
