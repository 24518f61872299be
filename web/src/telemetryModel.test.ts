import { describe, expect, it } from 'vitest';
import {
  chartColumns,
  formatBytes,
  formatValue,
  latestValue,
  livePoint,
  pushLive,
  seriesSummary,
  tickLabels,
  tickSteps,
  timeRange,
  valueRange,
  seedLive,
} from './telemetryModel';
import type { Snapshot } from './resources/telemetry';

describe('figures', () => {
  it.each([
    [0, '0 B'],
    [1023, '1023 B'],
    [1536, '1.5 KiB'],
    [5 * 1024 ** 3, '5.0 GiB'],
    [200 * 1024 ** 2, '200 MiB'],
    [-4, '0 B'],
  ])('formatBytes(%d) is %s', (n, want) => expect(formatBytes(n)).toBe(want));

  it('formats by unit', () => {
    expect(formatValue(12.345, 'percent')).toBe('12.3 %');
    expect(formatValue(2048, 'rate')).toBe('2.0 KiB/s');
    expect(formatValue(3, 'count')).toBe('3');
    expect(formatValue(null, 'bytes')).toBe('—');
  });
});

describe('history columns', () => {
  const points = [
    { timestamp: '2026-12-16T00:00:00Z', bucket_end: '2026-12-16T00:15:00Z', value: 0, count: 0 },
    { timestamp: '2026-12-16T00:15:00Z', bucket_end: '2026-12-16T00:30:00Z', value: 42.5, count: 3 },
    { timestamp: '2026-12-16T00:30:00Z', bucket_end: '2026-12-16T00:45:00Z', value: 0, count: 0 },
  ];
  it('turns empty buckets into gaps', () => {
    const [xs, ys] = chartColumns(points);
    expect(xs).toEqual([1797379200, 1797380100, 1797381000]);
    expect(ys).toEqual([null, 42.5, null]);
  });
  it('finds the newest bucket with samples', () => {
    expect(latestValue(points)).toBe(42.5);
    expect(latestValue([])).toBeNull();
  });
});

describe('live window', () => {
  const reading = (at: string, status = 'ready') =>
    ({
      collected_at: at,
      cpu: { usage_percent: 30, sample_status: status },
      memory: { used_percent: 50 },
      network: [
        { rx_bytes_per_second: 10, tx_bytes_per_second: 1 },
        { rx_bytes_per_second: 5, tx_bytes_per_second: 2 },
      ],
    }) as unknown as Snapshot;

  it('sums interfaces and hides a warming processor figure', () => {
    expect(livePoint(reading('2026-12-16T00:00:00Z'))).toMatchObject({ cpu: 30, rx: 15, tx: 3 });
    expect(livePoint(reading('2026-12-16T00:00:00Z', 'warming')).cpu).toBeNull();
  });
  it('keeps each reading once and only the newest ones', () => {
    let w = pushLive([], livePoint(reading('2026-12-16T00:00:00Z')), 2);
    w = pushLive(w, livePoint(reading('2026-12-16T00:00:00Z')), 2); // the cached reading again
    expect(w).toHaveLength(1);
    w = pushLive(w, livePoint(reading('2026-12-16T00:00:05Z')), 2);
    w = pushLive(w, livePoint(reading('2026-12-16T00:00:10Z')), 2);
    expect(w.map((p) => p.t)).toEqual([1797379205, 1797379210]);
  });
});

describe('seriesSummary', () => {
  const at = (s: number) => `t${s}`;
  it.each([
    ['no readings', [10, 20], [null, null], 'percent', 'CPU: no readings yet.'],
    ['one reading between gaps', [10, 20, 30], [null, 5, null], 'percent', 'CPU: latest 5.0 %, lowest 5.0 %, highest 5.0 %, 1 reading at t20.'],
    [
      'latest, lowest and highest over the readings, gaps skipped',
      [10, 20, 30, 40],
      [12.5, null, 3, 7],
      'percent',
      'CPU: latest 7.0 %, lowest 3.0 %, highest 12.5 %, 3 readings from t10 to t40.',
    ],
    ['a rate in its own unit', [1, 2], [1024, 2048], 'rate', 'CPU: latest 2.0 KiB/s, lowest 1.0 KiB/s, highest 2.0 KiB/s, 2 readings from t1 to t2.'],
  ] as const)('%s', (_what, times, values, unit, text) => {
    expect(seriesSummary('CPU', [...times], [...values], unit, at)).toBe(text);
  });
});

describe('chart axes', () => {
  it('spans at least the window from the first reading', () => {
    expect(timeRange([1000], 1800)).toEqual([-800, 1000]);
    expect(timeRange([1000, 1015, 1030], 1800)).toEqual([1030 - 1800, 1030]);
    expect(timeRange([0, 5000], 1800)).toEqual([0, 5000]);
    expect(timeRange([], 60, 100)).toEqual([40, 100]);
  });

  it('gives counts whole ticks and quiet byte rates labels that differ', () => {
    const [, top] = valueRange(0, 1, 'count');
    expect(top).toBe(2);
    expect(tickSteps('count').every((s) => Number.isInteger(s))).toBe(true);
    expect(valueRange(0, 0, 'rate')).toEqual([0, 4]);
    expect(tickSteps('rate').slice(0, 3)).toEqual([1, 2, 5]);
    for (const ticks of [
      [0, 1, 2, 3, 4],
      [0, 1000, 2000, 3000],
      [0, 1024, 2048, 3072, 4096],
      [1024, 1034, 1044],
    ]) {
      const labels = tickLabels(ticks, 'rate');
      expect(new Set(labels).size, labels.join(', ')).toBe(ticks.length);
    }
    expect(tickLabels([0, 1, 2], 'rate')).toEqual(['0 B/s', '1 B/s', '2 B/s']);
  });
});

describe('seedLive', () => {
  const at = (s: number) => new Date(s * 1000).toISOString();
  it('puts stored readings before the live ones, within the window and the limit', () => {
    const series = {
      vantrell_host_cpu_usage_percent: [
        { timestamp: at(100), value: 10 },
        { timestamp: at(130), value: 20 },
        { timestamp: at(160), value: 30 },
        { timestamp: at(190), value: 40 },
      ],
      vantrell_host_memory_usage_percent: [
        { timestamp: at(130), value: 50 },
        { timestamp: at(160), value: 55 },
      ],
      vantrell_host_network_rx_bytes_per_second: [{ timestamp: at(160), value: 900 }],
    };
    const live = [{ t: 185, cpu: 33, memory: 56, rx: 1, tx: 2 }];
    const got = seedLive(series, live, 120);
    expect(got).toEqual([
      { t: 130, cpu: 20, memory: 50, rx: 0, tx: 0 },
      { t: 160, cpu: 30, memory: 55, rx: 900, tx: 0 },
      { t: 185, cpu: 33, memory: 56, rx: 1, tx: 2 },
    ]);
    expect(seedLive(series, live, 0, 2).map((p) => p.t)).toEqual([160, 185]);
    expect(seedLive(undefined, live)).toEqual(live);
  });

  it('draws a bucket without samples as a gap, not as a reading of 0', () => {
    // The history reply's buckets from before the node existed: count 0, value 0.
    const bucket = (s: number, value: number, count: number) => ({ timestamp: at(s), value, count });
    const series = {
      vantrell_host_cpu_usage_percent: [bucket(100, 0, 0), bucket(130, 12, 2), bucket(160, 0, 0)],
      vantrell_host_memory_usage_percent: [bucket(100, 0, 0), bucket(130, 40, 2), bucket(160, 0, 0)],
      vantrell_host_network_rx_bytes_per_second: [bucket(100, 0, 0), bucket(130, 7, 2), bucket(160, 0, 0)],
      vantrell_host_network_tx_bytes_per_second: [bucket(100, 0, 0), bucket(130, 8, 2), bucket(160, 0, 0)],
    };
    const gap = (t: number) => ({ t, cpu: null, memory: null, rx: null, tx: null });
    expect(seedLive(series, [{ t: 185, cpu: 33, memory: 56, rx: 1, tx: 2 }])).toEqual([
      gap(100),
      { t: 130, cpu: 12, memory: 40, rx: 7, tx: 8 },
      gap(160),
      { t: 185, cpu: 33, memory: 56, rx: 1, tx: 2 },
    ]);
  });
});
