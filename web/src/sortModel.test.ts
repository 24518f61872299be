import { describe, expect, it } from 'vitest';
import { ref } from 'vue';
import { sortRows, timeValue, useSort } from './sortModel';

describe('sortRows', () => {
  it('orders as a person reads: numbers in names, values by value, missing last, ties kept', () => {
    const names = ['web10', 'Web2', 'api', '', 'web2'];
    expect(sortRows(names, (n) => n, 'ascending')).toEqual(['api', 'Web2', 'web2', 'web10', '']);
    expect(sortRows(names, (n) => n, 'descending')).toEqual(['web10', 'Web2', 'web2', 'api', '']);
    const sizes = [{ n: 'a', v: 10 }, { n: 'b', v: undefined }, { n: 'c', v: 9 }, { n: 'd', v: 10 }];
    expect(sortRows(sizes, (r) => r.v, 'descending').map((r) => r.n)).toEqual(['a', 'd', 'c', 'b']);
    expect(sortRows(sizes, (r) => r.v, 'ascending').map((r) => r.n)).toEqual(['c', 'a', 'd', 'b']);
  });

  it('sorts times by value, the zero time as none', () => {
    const times = ['2026-12-17T08:00:00Z', '0001-01-01T00:00:00Z', '2026-01-02T00:00:00+01:00', '2026-12-16T23:59:59.5Z'];
    expect(sortRows(times, timeValue, 'ascending')).toEqual([times[2], times[3], times[0], times[1]]);
  });
});

describe('useSort', () => {
  it('keeps the node order until a column is chosen, then turns the direction on a second choice', () => {
    const rows = ref([{ name: 'b', n: 2 }, { name: 'a', n: 3 }, { name: 'c', n: 1 }]);
    const s = useSort(rows, { name: (r) => r.name, n: (r) => r.n });
    expect(s.rows.value.map((r) => r.name)).toEqual(['b', 'a', 'c']);
    expect(s.ariaSort('name')).toBe('none');
    s.toggle('name');
    expect(s.rows.value.map((r) => r.name)).toEqual(['a', 'b', 'c']);
    s.toggle('name');
    expect([s.ariaSort('name'), s.rows.value.map((r) => r.name)]).toEqual(['descending', ['c', 'b', 'a']]);
    s.toggle('n');
    expect([s.ariaSort('name'), s.ariaSort('n'), s.rows.value.map((r) => r.n)]).toEqual(['none', 'ascending', [1, 2, 3]]);
    rows.value = [...rows.value, { name: 'd', n: 0 }];
    expect(s.rows.value.map((r) => r.n)).toEqual([0, 1, 2, 3]);
  });
});
