import { describe, expect, it } from 'vitest';
import { shortDuration } from './format';

describe('shortDuration', () => {
  it('keeps three significant digits of short runs', () => {
    const cases: Array<[string | null, string]> = [
      ['17.465869ms', '17.5 ms'],
      ['2.5004s', '2.5 s'],
      ['812.3µs', '812 µs'],
      ['0s', '0 s'],
      ['2m5.25s', '2m5.25s'],
      [null, '—'],
    ];
    for (const [text, want] of cases) expect(shortDuration(text), String(text)).toBe(want);
  });
});
