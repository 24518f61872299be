// Checks of a reply's shape before a view uses it. A shape is a function that takes the parsed
// JSON value and returns it typed, or throws a ShapeError naming where the value differs
// ("items[2].name: expected a string, got null"). Object shapes list every field their
// interface declares (the compiler holds them to the interface) and let extra fields through,
// so a node that sends more than this page knows still works.

export class ShapeError extends Error {
  /** Where in the reply the value differs ("" for the reply itself). */
  readonly where: string;
  readonly expected: string;

  constructor(where: string, expected: string, got: unknown) {
    super(`${where || 'reply'}: expected ${expected}, got ${describe(got)}`);
    this.name = 'ShapeError';
    this.where = where;
    this.expected = expected;
  }
}

export type Shape<T> = (value: unknown, where?: string) => T;

/** The fields of an object shape: one shape per field the type declares, optional ones too. */
export type Fields<T> = { [K in keyof T]-?: Shape<T[K]> };

function describe(v: unknown): string {
  if (v === null) return 'null';
  if (Array.isArray(v)) return 'a list';
  if (typeof v === 'string') return 'a string';
  if (typeof v === 'number') return 'a number';
  if (typeof v === 'boolean') return 'true or false';
  if (typeof v === 'object') return 'an object';
  return typeof v;
}

function typed<T>(expected: string, test: (v: unknown) => boolean): Shape<T> {
  return (v, where = '') => {
    if (!test(v)) throw new ShapeError(where, expected, v);
    return v as T;
  };
}

export const str: Shape<string> = typed('a string', (v) => typeof v === 'string');
export const num: Shape<number> = typed('a number', (v) => typeof v === 'number' && Number.isFinite(v));
export const bool: Shape<boolean> = typed('true or false', (v) => typeof v === 'boolean');
/** Any value: for fields the page only passes on or shows as text. */
export const any: Shape<unknown> = (v) => v;

/** A JSON object (not null, not a list). */
export function isRecord(v: unknown): v is Record<string, unknown> {
  return typeof v === 'object' && v !== null && !Array.isArray(v);
}

/** One of the given strings. */
export function oneOf<const L extends readonly string[]>(...values: L): Shape<L[number]> {
  const allowed = new Set<string>(values);
  return typed(values.map((s) => JSON.stringify(s)).join(' or '), (v) => typeof v === 'string' && allowed.has(v));
}

export function nullable<T>(inner: Shape<T>): Shape<T | null> {
  return (v, where = '') => (v === null ? null : inner(v, where));
}

/** A field that may be missing (or null, which the page treats the same). */
export function optional<T>(inner: Shape<T>): Shape<T | undefined> {
  return (v, where = '') => (v === undefined || v === null ? undefined : inner(v, where));
}

export function arrayOf<T>(inner: Shape<T>): Shape<T[]> {
  return (v, where = '') => {
    if (!Array.isArray(v)) throw new ShapeError(where, 'a list', v);
    v.forEach((item, i) => inner(item, `${where}[${i}]`));
    return v as T[];
  };
}

/** A list the node sends as null when it is empty; the page gets [] then. */
export function listOrNull<T>(inner: Shape<T>): Shape<T[]> {
  const list = arrayOf(inner);
  return (v, where = '') => (v === null || v === undefined ? [] : list(v, where));
}

/** An object whose values all have one shape (a map keyed by name). */
export function recordOf<T>(inner: Shape<T>): Shape<Record<string, T>> {
  return (v, where = '') => {
    if (!isRecord(v)) throw new ShapeError(where, 'an object', v);
    for (const [k, item] of Object.entries(v)) inner(item, where ? `${where}.${k}` : k);
    return v as Record<string, T>;
  };
}

export function object<T>(fields: Fields<T>): Shape<T> {
  return (v, where = '') => {
    if (!isRecord(v)) throw new ShapeError(where, 'an object', v);
    for (const key of Object.keys(fields) as (keyof T & string)[]) {
      fields[key](v[key], where ? `${where}.${key}` : key);
    }
    return v as T;
  };
}
