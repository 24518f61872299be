// Webmail: the folders and messages of the signed-in user's newest mailbox, and sending from
// any of the user's mailboxes.
import { api } from '../api';
import { seg, type Call } from './common';

export interface MessageSummary {
  /** The message's file name in its folder. */
  id: string;
  from: string;
  subject: string;
  date: string;
  snippet: string;
}

export interface MessageList {
  folder: string;
  messages: MessageSummary[];
  total: number;
}

export interface Message {
  id: string;
  folder: string;
  raw: string;
  headers: Record<string, string>;
  /** The text after the header block. */
  body: string;
}

export interface Outgoing {
  to: string;
  subject: string;
  body: string;
  html?: boolean;
  /** One of the user's own addresses; absent: the user's newest mailbox. */
  from?: string;
}

export const listFolders = (o: Call = {}) => api.get<string[]>('/api/v1/webmail/folders', undefined, o);

export const listMessages = (folder: string, o: Call = {}) =>
  api.get<MessageList>('/api/v1/webmail/messages', { folder }, o);

export const getMessage = (folder: string, id: string, o: Call = {}) =>
  api.get<Message>(`/api/v1/webmail/messages/${seg(id)}`, { folder }, o);

export const deleteMessage = (folder: string, id: string) =>
  api.del<{ status: string }>(`/api/v1/webmail/messages/${seg(id)}`, { query: { folder } });

export const sendMessage = (m: Outgoing) =>
  api.post<{ status: 'delivered' | 'queued' }>('/api/v1/webmail/messages', m);
