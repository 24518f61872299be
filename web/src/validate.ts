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

// What a cron job's command may not hold: the node runs it through sh, and these would chain,
// redirect or substitute commands. Listed in the node's order, so the first found is the one it names.
const cronRefused = ['|', ';', '`', '$(', '${', '&&', '||', '>>', '>', '<', '&', '\\', '\n', '\r'];

/** The node's refusal of a cron command, or '' when it passes the character rules. */
export function cronCommandProblem(command: string): string {
  if (command === '') return 'Cron command: command is required';
  if (command.length > 4096) return 'Cron command: command exceeds maximum length of 4096 characters';
  const seq = cronRefused.find((s) => command.includes(s));
  return seq ? `Cron command: command contains disallowed character sequence: ${seq}` : '';
}
