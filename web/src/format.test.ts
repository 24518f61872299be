import { describe, expect, it } from 'vitest';
import { countOf, shortDuration, waitText } from './format';

describe('countOf and waitText', () => {
  it.each([
    [1, '1 core'],
    [4, '4 cores'],
    [0, '0 cores'],
  ])('%d cores read %j', (n, want) => expect(countOf(n, 'core')).toBe(want));
  it.each([
    [1, '1 second'],
    [0.2, '1 second'],
    [45, '45 seconds'],
    [89, '89 seconds'],
    [90, '2 minutes'],
    [600, '10 minutes'],
  ])('a wait of %d s reads %j', (s, want) => expect(waitText(s)).toBe(want));
});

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
