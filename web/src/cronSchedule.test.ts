// The schedule language as the cron form uses it, in a zone with daylight saving time (Node
// reads TZ again when it is assigned).
declare const process: { env: Record<string, string | undefined> };
process.env.TZ = 'Europe/Berlin';

import { describe, expect, it } from 'vitest';
import { fieldProblems, nextRuns, parseField, type Fields } from './cronSchedule';

const fields = (expr: string): Fields => {
  const [minute, hour, day, month, weekday] = expr.split(' ');
  return { minute, hour, day, month, weekday };
};
const iso = (d: Date) => d.toISOString();

describe('parseField', () => {
  it('lists values and words problems as the node does', () => {
    const cases: Array<[string, number, number, number[] | string]> = [
      ['*/15', 0, 59, [0, 15, 30, 45]],
      ['5,,10', 0, 59, [5, 10]],
      [' 5 , 10 ', 0, 59, [5, 10]],
      ['0-59/100', 0, 59, [0]],
      ['*/7', 0, 7, [0, 7]],
      ['5-1', 0, 7, 'empty cron field'],
      ['*/60', 0, 59, 'invalid step value: */60'],
      ['*/5-10', 0, 59, 'invalid step value: */5-10'],
      ['0-59/0', 0, 59, 'invalid step in range: 0-59/0'],
      ['5/2', 0, 59, 'invalid cron value: 5/2'],
      ['1 - 5', 0, 59, 'invalid range start: 1 - 5'],
      ['1-60', 0, 59, 'invalid range end: 1-60'],
    ];
    for (const [text, lo, hi, want] of cases) {
      const got = parseField(text, lo, hi);
      expect(typeof got === 'string' ? got : [...got].sort((a, b) => a - b), text).toEqual(want);
    }
  });

  it('names every bad field', () => {
    expect(fieldProblems(fields('60 24 * * 5-1'))).toEqual({
      minute: 'invalid minute field "60": invalid cron value: 60',
      hour: 'invalid hour field "24": invalid cron value: 24',
      weekday: 'invalid weekday field "5-1": empty cron field',
    });
    expect(fieldProblems(fields('0 0 31 2 *'))).toEqual({});
  });
});

describe('nextRuns', () => {
  const cases: Array<{ expr: string; now: string; want: string[] }> = [
    { expr: '0 3 * * *', now: '2026-06-10T03:00:00Z', want: ['2026-06-11T01:00:00.000Z'] },
    { expr: '* * * * *', now: '2026-06-10T08:00:30Z', want: ['2026-06-10T08:01:00.000Z', '2026-06-10T08:02:00.000Z'] },
    // Fridays that fall on the 13th: both day fields must match.
    { expr: '0 0 13 * 5', now: '2026-01-01T00:00:00Z', want: ['2026-02-12T23:00:00.000Z', '2026-03-12T23:00:00.000Z'] },
    // No 02:30 on the day the clock skips it; two on the day it repeats.
    { expr: '30 2 * * *', now: '2026-03-29T00:00:00Z', want: ['2026-03-30T00:30:00.000Z'] },
    { expr: '30 2 * * *', now: '2026-10-24T23:00:00Z', want: ['2026-10-25T00:30:00.000Z', '2026-10-25T01:30:00.000Z'] },
    { expr: '0 0 31 2 *', now: '2026-01-01T00:00:00Z', want: [] },
    { expr: 'x * * * *', now: '2026-01-01T00:00:00Z', want: [] },
  ];
  for (const c of cases) {
    it(`${c.expr} after ${c.now}`, () => {
      expect(nextRuns(fields(c.expr), c.want.length || 5, new Date(c.now)).map(iso)).toEqual(c.want);
    });
  }

  it('stops two years out', () => {
    const runs = nextRuns(fields('0 9 13 * 5'), 10, new Date('2026-12-16T00:00:00Z'));
    expect(runs.map(iso)).toEqual([
      '2027-08-13T07:00:00.000Z',
      '2028-10-13T07:00:00.000Z',
      '2029-04-13T07:00:00.000Z',
    ]);
  });
});
