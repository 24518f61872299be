// Checks made before a form is sent, in the server's words, so a user learns of a problem
// without a round trip. The server checks everything again and its answer is the one shown.

export function byteLength(text: string): number {
  return new TextEncoder().encode(text).length;
}

/** The panel's password rule: 12 bytes or more with upper- and lower-case letters, a digit and a special character. */
export function passwordProblem(p: string): string {
  if (byteLength(p) < 12) return 'password must be at least 12 characters';
  if (!/\p{Lu}/u.test(p)) return 'password must contain at least one uppercase letter';
  if (!/\p{Ll}/u.test(p)) return 'password must contain at least one lowercase letter';
  if (!/\p{Nd}/u.test(p)) return 'password must contain at least one digit';
  if (!/[^\p{L}\p{Nd}\s]/u.test(p)) return 'password must contain at least one special character';
  return '';
}

export const passwordHint =
  'At least 12 characters with an upper-case and a lower-case letter, a digit and a special character.';
