// How the HTML of a received message is shown: sanitised, then as the whole document of a frame
// sandboxed without scripts, without the panel's origin and without the right to navigate the
// panel. Whatever the mail's styles do (a fixed layer over the whole window, a huge z-index) stays
// inside the frame's box; the document's own content policy loads nothing from elsewhere (no
// tracking pixel, no remote font or style sheet).
//
// The frame's sandbox allows popups, and popups that leave the sandbox, and nothing else: a link
// of the mail must open somewhere, and it opens in a new tab (every link gets target="_blank")
// as an ordinary page of its site, without a way back to the panel's window (rel="noopener") and
// without the panel's address as referrer (rel="noreferrer").
import DOMPurify from 'dompurify';
import { withoutHandlers } from './mimeView';

/** The sandbox tokens of the message frame. */
export const MAIL_FRAME_SANDBOX = 'allow-popups allow-popups-to-escape-sandbox';

/** The content policy of the frame's document: inline styles and inline images only. */
export const MAIL_FRAME_POLICY = "default-src 'none'; img-src data:; style-src 'unsafe-inline'; font-src data:";

// Controls of forms a mail may carry: with no form to submit they only mimic the panel's own
// fields (a "Sign in" box), so they are dropped with the forms.
const FORM_TAGS = ['form', 'input', 'button', 'select', 'option', 'optgroup', 'textarea', 'datalist', 'output'];

const escapeAttr = (s: string) => s.replace(/&/g, '&amp;').replace(/"/g, '&quot;');

/**
 * The document of the frame around already sanitised markup: the content policy, links opened
 * in a new tab by default, and a plain light page, as mail is written for one.
 */
export function mailFrameDocument(sanitised: string): string {
  return (
    '<!doctype html><html><head><meta charset="utf-8">' +
    `<meta http-equiv="Content-Security-Policy" content="${escapeAttr(MAIL_FRAME_POLICY)}">` +
    '<base target="_blank">' +
    '<style>html{color-scheme:light}body{margin:0;padding:12px;background:#fff;color:#1a1a1a;' +
    'font:14px/1.5 system-ui,sans-serif;overflow-wrap:anywhere}img{max-width:100%;height:auto}</style>' +
    `</head><body>${sanitised}</body></html>`
  );
}

/**
 * The HTML part of a message as the frame's document: no script, handler, form or control, no
 * element that changes the document's base or policy, each link opening in a new tab with
 * rel="noopener noreferrer". Needs a DOM (the browser's).
 */
export function mailFrameHTML(html: string): string {
  DOMPurify.addHook('afterSanitizeAttributes', (node) => {
    if ((node.tagName === 'A' || node.tagName === 'AREA') && node.hasAttribute('href')) {
      node.setAttribute('target', '_blank');
      node.setAttribute('rel', 'noopener noreferrer');
    }
  });
  try {
    const clean = DOMPurify.sanitize(withoutHandlers(html), {
      FORBID_TAGS: [...FORM_TAGS, 'base', 'meta', 'link'],
      FORBID_ATTR: ['formaction', 'form', 'srcset'],
      ADD_ATTR: ['target'],
      // A style sheet at the start of the body stays (it styles only the frame's document).
      FORCE_BODY: true,
    });
    return mailFrameDocument(clean);
  } finally {
    DOMPurify.removeHook('afterSanitizeAttributes');
  }
}
