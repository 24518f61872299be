// Mailboxes (e-mail accounts) and e-mail groups.
import { api } from '../api';
import { arrayOf, listOrNull, nullable, num, object, str } from '../shape';
import { seg, statusReply, type Call } from './common';

export interface Mailbox {
  id: string;
  domain_id: string;
  user_id: string;
  local_part: string;
  quota_mb: number;
  /** "active", or any other word: such a mailbox can neither log in nor receive. */
  status: string;
  created_at: string;
  /** local part "@" domain name; filled by the list. */
  email: string;
  domain_name: string;
  /** Whole MB the mailbox's Maildir uses; filled by the list. */
  used_mb: number;
}

export interface MailboxInput {
  domain_id: string;
  local_part: string;
  password: string;
  /** 0 or absent: 100 MB. */
  quota_mb?: number;
}

export interface MailboxChange {
  quota_mb?: number;
  status?: string;
  password?: string;
}

export interface MailGroup {
  id: string;
  domain_id: string;
  name: string;
  members: string[] | null;
  created_at: string;
}

export type MailGroupInput = Pick<MailGroup, 'domain_id' | 'name'> & { members: string[] };

const mailbox = object<Mailbox>({
  id: str,
  domain_id: str,
  user_id: str,
  local_part: str,
  quota_mb: num,
  status: str,
  created_at: str,
  email: str,
  domain_name: str,
  used_mb: num,
});
const mailGroup = object<MailGroup>({ id: str, domain_id: str, name: str, members: nullable(arrayOf(str)), created_at: str });

export const listMailboxes = (domainId = '', o: Call = {}) =>
  api.get('/api/v1/email/accounts', { domain_id: domainId || undefined }, { ...o, shape: listOrNull(mailbox) });

export const createMailbox = (m: MailboxInput) => api.post('/api/v1/email/accounts', m, { shape: mailbox });

export const updateMailbox = (id: string, change: MailboxChange) =>
  api.put(`/api/v1/email/accounts/${seg(id)}`, change, { shape: mailbox });

export const deleteMailbox = (id: string) =>
  api.del(`/api/v1/email/accounts/${seg(id)}`, { shape: statusReply });

export const listGroups = (domainId = '', o: Call = {}) =>
  api.get('/api/v1/email/groups', { domain_id: domainId || undefined }, { ...o, shape: listOrNull(mailGroup) });

export const createGroup = (g: MailGroupInput) => api.post('/api/v1/email/groups', g, { shape: mailGroup });

export const deleteGroup = (id: string) =>
  api.del(`/api/v1/email/groups/${seg(id)}`, { shape: statusReply });
