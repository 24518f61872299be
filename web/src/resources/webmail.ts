// Webmail: the folders and messages of one of the signed-in user's mailboxes (`mailbox`, an
// address; empty: the newest), and sending from any of them.
import { api } from '../api';
import { arrayOf, num, object, oneOf, recordOf, str } from '../shape';
import { seg, statusReply, type Call } from './common';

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

const messageList = object<MessageList>({
  folder: str,
  messages: arrayOf(object<MessageSummary>({ id: str, from: str, subject: str, date: str, snippet: str })),
  total: num,
});
const message = object<Message>({ id: str, folder: str, raw: str, headers: recordOf(str), body: str });

const inBox = (mailbox: string) => (mailbox ? { mailbox } : {});

export const listFolders = (mailbox: string, o: Call = {}) =>
  api.get('/api/v1/webmail/folders', inBox(mailbox), { ...o, shape: arrayOf(str) });

export const listMessages = (mailbox: string, folder: string, o: Call = {}) =>
  api.get('/api/v1/webmail/messages', { ...inBox(mailbox), folder }, { ...o, shape: messageList });

export const getMessage = (mailbox: string, folder: string, id: string, o: Call = {}) =>
  api.get(`/api/v1/webmail/messages/${seg(id)}`, { ...inBox(mailbox), folder }, { ...o, shape: message });

export const deleteMessage = (mailbox: string, folder: string, id: string) =>
  api.del(`/api/v1/webmail/messages/${seg(id)}`, { query: { ...inBox(mailbox), folder }, shape: statusReply });

export const sendMessage = (m: Outgoing) =>
  api.post('/api/v1/webmail/messages', m, { shape: object<{ status: 'delivered' | 'queued' }>({ status: oneOf('delivered', 'queued') }) });
