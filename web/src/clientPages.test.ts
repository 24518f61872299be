import { describe, expect, it } from 'vitest';
import { nextTick, ref } from 'vue';
import { clampOffset, useClientPages } from './clientPages';

describe('client-side pages', () => {
  it('keeps the offset on a page that exists', () => {
    const cases: Array<[number, number, number, number]> = [
      // offset, total, size, expected
      [0, 0, 50, 0],
      [100, 500, 100, 100],
      [400, 350, 100, 300],
      [150, 500, 100, 100],
      [-5, 10, 100, 0],
    ];
    for (const [offset, total, size, want] of cases) expect(clampOffset(offset, total, size), `${offset}/${total}`).toBe(want);
  });

  it('shows one page and follows the list', async () => {
    const all = ref(Array.from({ length: 205 }, (_, i) => i));
    const folder = ref('/');
    const p = useClientPages(all, 50, () => folder.value);
    expect(p.page.value).toHaveLength(50);
    p.offset.value = 200;
    expect(p.page.value).toEqual([200, 201, 202, 203, 204]);
    all.value = all.value.slice(0, 120);
    await nextTick();
    expect(p.offset.value).toBe(100);
    folder.value = '/site';
    await nextTick();
    expect(p.offset.value).toBe(0);
  });
});
