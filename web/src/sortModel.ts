// Sorting of a list by one of its columns, as a person reads it: text in the browser's collation
// with numbers inside names in numeric order ("web2" before "web10"), numbers and times by
// value, and rows without a value last in either direction. Equal rows keep the node's order.
import { computed, ref, type ComputedRef, type Ref } from 'vue';

export type SortValue = string | number | null | undefined;
export type SortDir = 'ascending' | 'descending';

const collator = new Intl.Collator(undefined, { numeric: true, sensitivity: 'base' });

export function compareValues(a: SortValue, b: SortValue): number {
  const missingA = a === null || a === undefined || a === '';
  const missingB = b === null || b === undefined || b === '';
  if (missingA || missingB) return missingA === missingB ? 0 : missingA ? 1 : -1;
  if (typeof a === 'number' && typeof b === 'number') return a - b;
  return collator.compare(String(a), String(b));
}

/** `rows` ordered by `value` in `dir`, rows without a value last, ties in their first order. */
export function sortRows<T>(rows: readonly T[], value: (row: T) => SortValue, dir: SortDir): T[] {
  const sign = dir === 'ascending' ? 1 : -1;
  return rows
    .map((row, i) => ({ row, i, v: value(row) }))
    .sort((x, y) => {
      const missing = [x.v, y.v].map((v) => v === null || v === undefined || v === '');
      const c = missing[0] || missing[1] ? compareValues(x.v, y.v) : sign * compareValues(x.v, y.v);
      return c || x.i - y.i;
    })
    .map((e) => e.row);
}

/** A time text (RFC 3339) as a number, so times sort by value; undefined when there is none. */
export const timeValue = (t: string | null | undefined) => {
  const ms = t ? Date.parse(t) : NaN;
  return Number.isNaN(ms) || ms <= 0 ? undefined : ms;
};

export interface Sort {
  key: Ref<string>;
  dir: Ref<SortDir>;
  /** Sorts by `key`, ascending first; the same key again turns the direction. */
  toggle: (key: string) => void;
  /** The column's aria-sort: its direction when the list is sorted by it, else none. */
  ariaSort: (key: string) => SortDir | 'none';
}

export interface SortedList<T> extends Sort {
  rows: ComputedRef<T[]>;
}

/** The list `rows`, sorted by one of `columns` once a column is chosen (until then as sent). */
export function useSort<T>(rows: Ref<T[]> | ComputedRef<T[]>, columns: Record<string, (row: T) => SortValue>): SortedList<T> {
  const key = ref('');
  const dir = ref<SortDir>('ascending');
  const sorted = computed(() => {
    const value = columns[key.value];
    return value ? sortRows(rows.value, value, dir.value) : rows.value;
  });
  function toggle(k: string) {
    if (key.value === k) dir.value = dir.value === 'ascending' ? 'descending' : 'ascending';
    else [key.value, dir.value] = [k, 'ascending'];
  }
  const ariaSort = (k: string) => (key.value === k ? dir.value : 'none');
  return { rows: sorted, key, dir, toggle, ariaSort };
}
