// Mailboxes (e-mail accounts) and e-mail groups.
import { api } from '../api';
import { seg, type Call } from './common';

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

export const listMailboxes = (domainId = '', o: Call = {}) =>
  api.get<Mailbox[]>('/api/v1/email/accounts', { domain_id: domainId || undefined }, o);

export const createMailbox = (m: MailboxInput) => api.post<Mailbox>('/api/v1/email/accounts', m);

export const updateMailbox = (id: string, change: MailboxChange) =>
  api.put<Mailbox>(`/api/v1/email/accounts/${seg(id)}`, change);

export const deleteMailbox = (id: string) =>
  api.del<{ status: string }>(`/api/v1/email/accounts/${seg(id)}`);

export const listGroups = (domainId = '', o: Call = {}) =>
  api.get<MailGroup[]>('/api/v1/email/groups', { domain_id: domainId || undefined }, o);

export const createGroup = (g: MailGroupInput) => api.post<MailGroup>('/api/v1/email/groups', g);

export const deleteGroup = (id: string) =>
  api.del<{ status: string }>(`/api/v1/email/groups/${seg(id)}`);
