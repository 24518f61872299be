// Display helpers for times, durations and JSON values shown in tables.

const ZERO_TIME = /^0001-01-01T00:00:00(\.0+)?(Z|[+-]00:00)$/;

export function isZeroTime(value: string | undefined | null): boolean {
  return !value || ZERO_TIME.test(value);
}

const dateTime = new Intl.DateTimeFormat(undefined, {
  year: 'numeric',
  month: 'short',
  day: '2-digit',
  hour: '2-digit',
  minute: '2-digit',
  second: '2-digit',
});

export function formatTime(value: string | undefined | null): string {
  if (isZeroTime(value)) return '—';
  const d = new Date(value!);
  if (Number.isNaN(d.getTime())) return value!;
  return dateTime.format(d);
}

export function relativeTime(value: string | undefined | null, now = Date.now()): string {
  if (isZeroTime(value)) return '';
  const t = new Date(value!).getTime();
  if (Number.isNaN(t)) return '';
  const diff = Math.round((t - now) / 1000);
  const abs = Math.abs(diff);
  const units: Array<[number, Intl.RelativeTimeFormatUnit]> = [
    [60, 'second'],
    [3600, 'minute'],
    [86400, 'hour'],
    [86400 * 30, 'day'],
    [86400 * 365, 'month'],
  ];
  const rtf = new Intl.RelativeTimeFormat(undefined, { numeric: 'auto' });
  let divisor = 1;
  for (const [limit, unit] of units) {
    if (abs < limit) return rtf.format(Math.round(diff / divisor), unit);
    divisor = limit;
  }
  return rtf.format(Math.round(diff / (86400 * 365)), 'year');
}

/** A run's duration text ("17.465869ms", "2.5004s") to three significant digits ("17.5 ms"). */
export function shortDuration(text: string | null | undefined): string {
  if (!text) return '—';
  const m = /^([\d.]+)(ns|µs|us|ms|s)$/.exec(text);
  if (!m) return text; // minutes and hours read well as they are ("2m5.25s")
  const v = Number(m[1]);
  return `${Number(v.toPrecision(3))} ${m[2] === 'us' ? 'µs' : m[2]}`;
}

/** A count with its noun, singular for one: "1 core", "4 cores". */
export function countOf(n: number, one: string, many = `${one}s`): string {
  return `${n} ${n === 1 ? one : many}`;
}

/** A wait in whole seconds as a sentence says it: "1 second", "45 seconds", "2 minutes". */
export function waitText(seconds: number): string {
  const s = Math.max(1, Math.ceil(seconds));
  return s < 90 ? countOf(s, 'second') : countOf(Math.ceil(s / 60), 'minute');
}

/** Turns a duration text such as "49h0m12.000813s" into "2d 1h 0m". */
export function formatUptime(text: string | undefined): string {
  if (!text) return '—';
  const m = /^(?:(\d+)h)?(?:(\d+)m)?(?:([\d.]+)s)?$/.exec(text);
  if (!m || (!m[1] && !m[2] && !m[3])) return text;
  const total = Number(m[1] ?? 0) * 3600 + Number(m[2] ?? 0) * 60 + Number(m[3] ?? 0);
  const d = Math.floor(total / 86400);
  const h = Math.floor((total % 86400) / 3600);
  const min = Math.floor((total % 3600) / 60);
  const s = Math.floor(total % 60);
  if (d > 0) return `${d}d ${h}h ${min}m`;
  if (h > 0) return `${h}h ${min}m`;
  if (min > 0) return `${min}m ${s}s`;
  return `${s}s`;
}

const acronyms: Record<string, string> = {
  api: 'API', cpu: 'CPU', csrf: 'CSRF', dns: 'DNS', ftp: 'FTP', id: 'ID', imap: 'IMAP', ip: 'IP',
  mb: 'MB', mtls: 'mTLS', smtp: 'SMTP', sqlite: 'SQLite', tls: 'TLS', url: 'URL', ca: 'CA', pem: 'PEM',
};

/** "cert_file" → "Cert file", "smtp" → "SMTP". */
export function humanize(key: string): string {
  const words = key.replace(/[_-]+/g, ' ').trim().split(/\s+/);
  const text = words.map((w) => acronyms[w.toLowerCase()] ?? w).join(' ');
  return text.charAt(0).toUpperCase() + text.slice(1);
}

/** A short text for any JSON value in a table cell. */
export function cellText(value: unknown): string {
  if (value === null || value === undefined) return '—';
  if (typeof value === 'boolean') return value ? 'yes' : 'no';
  if (typeof value === 'string') {
    if (/^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}/.test(value)) return formatTime(value);
    return value === '' ? '—' : value;
  }
  if (typeof value === 'number') return String(value);
  const json = JSON.stringify(value);
  return json.length > 120 ? json.slice(0, 117) + '…' : json;
}

/** Shortens the 64-digit identifiers inside a text ("user:3f2a…") for narrow columns. */
export function shortIds(text: string | undefined | null): string {
  if (!text) return '';
  return text.replace(/[0-9a-f]{64}/g, (id) => id.slice(0, 8) + '…');
}
