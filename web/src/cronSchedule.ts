// The node's schedule language, so that a form can check the five fields and show the coming
// runs while they are typed. Same fields, ranges, messages and rules as the node: each field
// lists values ("*", "*/S", "N", "A-B", "A-B/S", comma-separated); a minute matches when the
// minute, hour, day of the month, month and day of the week all match (both day fields, unlike
// cron(8)). Times are the browser's local time; the node reads schedules in its own.

export interface Fields {
  minute: string;
  hour: string;
  day: string;
  month: string;
  weekday: string;
}

export type FieldName = keyof Fields;

interface FieldSpec {
  name: FieldName;
  lowest: number;
  highest: number;
}

export const fieldSpecs: FieldSpec[] = [
  { name: 'minute', lowest: 0, highest: 59 },
  { name: 'hour', lowest: 0, highest: 23 },
  { name: 'day', lowest: 1, highest: 31 },
  { name: 'month', lowest: 1, highest: 12 },
  { name: 'weekday', lowest: 0, highest: 7 },
];

/** An optional sign and decimal digits, nothing else; null otherwise. */
function parseNumber(s: string): number | null {
  return /^[+-]?[0-9]+$/.test(s) ? Number(s) : null;
}

function addRange(set: Set<number>, from: number, to: number, step: number) {
  for (let v = from; v <= to; v += step) set.add(v);
}

/** Adds one comma-separated item to `set`; the message of a bad item, else null. */
function parsePart(part: string, lowest: number, highest: number, set: Set<number>): string | null {
  if (part.length >= 2 && part.startsWith('*/')) {
    const step = parseNumber(part.slice(2));
    if (step === null || step < 1 || step > highest) return `invalid step value: ${part}`;
    addRange(set, lowest, highest, step);
    return null;
  }
  if (!part.includes('-')) {
    if (part === '*') {
      addRange(set, lowest, highest, 1);
      return null;
    }
    const n = parseNumber(part);
    if (n === null || n < lowest || n > highest) return `invalid cron value: ${part}`;
    set.add(n);
    return null;
  }
  let range = part;
  let step = 1;
  const slash = part.indexOf('/');
  if (slash >= 0) {
    range = part.slice(0, slash);
    const s = parseNumber(part.slice(slash + 1));
    if (s === null || s < 1) return `invalid step in range: ${part}`;
    step = s;
  }
  const dash = range.indexOf('-');
  const start = dash < 0 ? null : parseNumber(range.slice(0, dash));
  if (start === null || start < lowest || start > highest) return `invalid range start: ${part}`;
  const end = parseNumber(range.slice(dash + 1));
  if (end === null || end < lowest || end > highest) return `invalid range end: ${part}`;
  addRange(set, start, end, step);
  return null;
}

/** The values a field lists, or the node's message for it. */
export function parseField(text: string, lowest: number, highest: number): Set<number> | string {
  const set = new Set<number>();
  for (const raw of text.split(',')) {
    const part = raw.trim();
    if (!part) continue;
    const err = parsePart(part, lowest, highest, set);
    if (err) return err;
  }
  return set.size ? set : 'empty cron field';
}

/** Each field's problem in the node's words ("invalid hour field "24": ..."), or nothing. */
export function fieldProblems(f: Fields): Partial<Record<FieldName, string>> {
  const out: Partial<Record<FieldName, string>> = {};
  for (const spec of fieldSpecs) {
    const r = parseField(f[spec.name], spec.lowest, spec.highest);
    if (typeof r === 'string') out[spec.name] = `invalid ${spec.name} field ${JSON.stringify(f[spec.name])}: ${r}`;
  }
  return out;
}

type Sets = Record<FieldName, Set<number>>;

function parseAll(f: Fields): Sets | null {
  const sets: Partial<Sets> = {};
  for (const spec of fieldSpecs) {
    const r = parseField(f[spec.name], spec.lowest, spec.highest);
    if (typeof r === 'string') return null;
    sets[spec.name] = r;
  }
  return sets as Sets;
}

function nextSet(set: Set<number>, current: number, lowest: number, highest: number): number {
  for (let v = current + 1; v <= highest; v++) if (set.has(v)) return v;
  for (let v = lowest; v <= highest; v++) if (set.has(v)) return v;
  return lowest;
}

const dayMatches = (s: Sets, t: Date) =>
  s.day.has(t.getDate()) && (s.weekday.has(t.getDay()) || (t.getDay() === 0 && s.weekday.has(7)));

const MINUTE = 60_000;
const truncateMinute = (t: Date) => new Date(Math.floor(t.getTime() / MINUTE) * MINUTE);

function addYears(t: Date, years: number): Date {
  return new Date(t.getFullYear() + years, t.getMonth(), t.getDate(), t.getHours(), t.getMinutes(),
    t.getSeconds(), t.getMilliseconds());
}

/** The first matching minute after the minute holding `t`, within two years; null if none. */
export function nextRun(s: Sets, t: Date): Date | null {
  let c = new Date(truncateMinute(t).getTime() + MINUTE);
  const horizon = addYears(t, 2);
  while (c < horizon) {
    let next: Date;
    if (!s.month.has(c.getMonth() + 1)) {
      const m = nextSet(s.month, c.getMonth() + 1, 1, 12);
      next = new Date(m > c.getMonth() + 1 ? c.getFullYear() : c.getFullYear() + 1, m - 1, 1);
    } else if (!dayMatches(s, c)) {
      next = new Date(c.getFullYear(), c.getMonth(), c.getDate() + 1);
    } else if (!s.hour.has(c.getHours())) {
      const h = nextSet(s.hour, c.getHours(), 0, 23);
      next = h > c.getHours()
        ? new Date(c.getFullYear(), c.getMonth(), c.getDate(), h)
        : new Date(c.getFullYear(), c.getMonth(), c.getDate() + 1);
    } else if (!s.minute.has(c.getMinutes())) {
      next = new Date(c.getTime() + MINUTE);
    } else {
      return c;
    }
    c = next > c ? next : new Date(c.getTime() + MINUTE);
  }
  return null;
}

/** Up to `count` coming runs after `now`, as the node lists them; [] for fields that do not parse. */
export function nextRuns(f: Fields, count: number, now: Date = new Date()): Date[] {
  const sets = parseAll(f);
  if (!sets) return [];
  const start = new Date(truncateMinute(now).getTime() + MINUTE);
  const horizon = addYears(start, 2);
  const runs: Date[] = [];
  let latest = start;
  let from = now;
  while (runs.length < count && latest < horizon) {
    const n = nextRun(sets, from);
    if (!n) break;
    runs.push(n);
    latest = from = n;
  }
  return runs;
}

/** "0 3 * * *" from the five fields. */
export const expression = (f: Fields) => [f.minute, f.hour, f.day, f.month, f.weekday].join(' ');
