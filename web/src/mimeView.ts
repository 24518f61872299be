// A stored message as a reader sees it: headers with their encoded words decoded, the text part
// (or the HTML part, for the caller to sanitise), and the attachments by name, type and size.
// Parsing is postal-mime's; nothing here runs or renders the message.
import PostalMime, { decodeWords } from 'postal-mime';

export interface ReadAttachment {
  name: string;
  type: string;
  size: number;
  content: Uint8Array;
}

export interface ReadMessage {
  from: string;
  to: string;
  cc: string;
  subject: string;
  date: string;
  /** The plain-text part; empty when the message has only HTML. */
  text: string;
  /** The HTML part as sent: never to be shown unsanitised. */
  html: string;
  attachments: ReadAttachment[];
}

interface Addr {
  name?: string;
  address?: string;
  group?: Addr[];
}

function addressText(list: Addr[] | Addr | undefined): string {
  if (!list) return '';
  const items = Array.isArray(list) ? list : [list];
  return items
    .flatMap((a) => (a.group ? a.group : [a]))
    .map((a) => (a.name && a.address ? `${a.name} <${a.address}>` : a.address || a.name || ''))
    .filter(Boolean)
    .join(', ');
}

/** A header value as shown in a list: encoded words decoded, without line breaks. */
export function headerText(value: string): string {
  if (!value) return '';
  try {
    return decodeWords(value).replace(/\s*[\r\n]+\s*/g, ' ');
  } catch {
    return value;
  }
}

function bytesOf(content: ArrayBuffer | Uint8Array | string): Uint8Array {
  if (typeof content === 'string') return new TextEncoder().encode(content);
  return content instanceof Uint8Array ? content : new Uint8Array(content);
}

/** Parses one raw message. A message postal-mime cannot read is shown as its source text. */
export async function readMessage(raw: string): Promise<ReadMessage> {
  try {
    const email = await PostalMime.parse(raw);
    return {
      from: addressText(email.from as Addr | undefined),
      to: addressText(email.to as Addr[] | undefined),
      cc: addressText(email.cc as Addr[] | undefined),
      subject: email.subject ?? '',
      date: email.date ?? '',
      text: email.text ?? '',
      html: email.html ?? '',
      attachments: (email.attachments ?? []).map((a, i) => {
        const content = bytesOf(a.content as ArrayBuffer | Uint8Array | string);
        return {
          name: a.filename || `attachment-${i + 1}`,
          type: a.mimeType || 'application/octet-stream',
          size: content.byteLength,
          content,
        };
      }),
    };
  } catch {
    return { from: '', to: '', cc: '', subject: '', date: '', text: raw, html: '', attachments: [] };
  }
}

// An event-handler attribute inside a tag: its name begins with "on", after blanks or a "/"
// (which browsers also take as a separator), with a quoted or bare value or none.
const handlerAttr = /([\s/])on[a-z0-9_-]*\s*(=\s*("[^"]*"|'[^']*'|[^\s>]*))?(?=[\s/>])/gi;

/**
 * The HTML of a message with its inline event handlers taken out of every tag, before it is
 * parsed at all: the page's parser would otherwise meet each handler (and the content policy
 * report it) even though the sanitiser drops them afterwards. The sanitiser still checks what
 * remains; this only keeps handlers from reaching a parser.
 */
export function withoutHandlers(html: string): string {
  return html.replace(/<[a-zA-Z][^>]*>/g, (tag) => {
    let prev;
    let out = tag;
    // Repeated, as removing one attribute can bring another next to a separator.
    do {
      prev = out;
      out = out.replace(handlerAttr, '$1');
    } while (out !== prev);
    return out;
  });
}
