// Pure helpers of the observability views: figure formatting, the seven history series with
// their labels and units, chart data from history buckets, and the short live window that
// follows the stream.
import type { History, Snapshot, TelemetryPoint } from './resources/telemetry';

export type Unit = 'percent' | 'bytes' | 'rate' | 'count';

export interface SeriesInfo {
  name: string;
  label: string;
  unit: Unit;
}

/** The history's series, in the order the node sends them. */
export const historySeries: SeriesInfo[] = [
  { name: 'vantrell_host_cpu_usage_percent', label: 'CPU usage', unit: 'percent' },
  { name: 'vantrell_host_memory_usage_percent', label: 'Memory usage', unit: 'percent' },
  { name: 'vantrell_host_primary_storage_usage_percent', label: 'Root file system usage', unit: 'percent' },
  { name: 'vantrell_host_network_rx_bytes_per_second', label: 'Network received', unit: 'rate' },
  { name: 'vantrell_host_network_tx_bytes_per_second', label: 'Network sent', unit: 'rate' },
  { name: 'vantrell_projects_running', label: 'Running projects', unit: 'count' },
  { name: 'vantrell_process_heap_alloc_bytes', label: 'Panel heap in use', unit: 'bytes' },
];

export const rangeChoices = [
  { hours: 1, label: 'Last hour' },
  { hours: 6, label: 'Last 6 hours' },
  { hours: 24, label: 'Last 24 hours' },
  { hours: 168, label: 'Last 7 days' },
  { hours: 720, label: 'Last 30 days' },
];
export const bucketChoices = [24, 48, 96, 144, 288];

const byteUnits = ['B', 'KiB', 'MiB', 'GiB', 'TiB', 'PiB'];

export function formatBytes(n: number | null | undefined): string {
  if (n == null || !Number.isFinite(n)) return '—';
  let v = Math.max(0, n);
  let i = 0;
  while (v >= 1024 && i < byteUnits.length - 1) {
    v /= 1024;
    i++;
  }
  return `${i === 0 ? v.toFixed(0) : v.toFixed(v >= 100 ? 0 : 1)} ${byteUnits[i]}`;
}

export function formatValue(v: number | null | undefined, unit: Unit): string {
  if (v == null || !Number.isFinite(v)) return '—';
  switch (unit) {
    case 'percent':
      return `${v.toFixed(1)} %`;
    case 'bytes':
      return formatBytes(v);
    case 'rate':
      return `${formatBytes(v)}/s`;
    default:
      return Number.isInteger(v) ? String(v) : v.toFixed(1);
  }
}

/**
 * The text alternative of one chart line: its latest, lowest and highest value and the span of
 * times it covers, in the units the chart shows. Gaps (null) are not readings.
 */
export function seriesSummary(
  label: string,
  times: number[],
  values: (number | null)[],
  unit: Unit,
  timeText: (seconds: number) => string,
): string {
  const read: Array<[number, number]> = [];
  values.forEach((v, i) => {
    if (v != null && Number.isFinite(v) && times[i] !== undefined) read.push([times[i], v]);
  });
  if (read.length === 0) return `${label}: no readings yet.`;
  const vs = read.map(([, v]) => v);
  const latest = formatValue(vs[vs.length - 1], unit);
  const low = formatValue(Math.min(...vs), unit);
  const high = formatValue(Math.max(...vs), unit);
  const span =
    read.length === 1
      ? `1 reading at ${timeText(read[0][0])}`
      : `${read.length} readings from ${timeText(read[0][0])} to ${timeText(read[read.length - 1][0])}`;
  return `${label}: latest ${latest}, lowest ${low}, highest ${high}, ${span}.`;
}

/**
 * Chart columns of one series: bucket starts in seconds and the mean of each bucket. A bucket
 * without samples is a gap (null), not a zero, so a quiet hour never reads as idle.
 */
export function chartColumns(points: TelemetryPoint[] | undefined): [number[], (number | null)[]] {
  const xs: number[] = [];
  const ys: (number | null)[] = [];
  for (const p of points ?? []) {
    xs.push(Date.parse(p.timestamp) / 1000);
    ys.push(p.count > 0 ? p.value : null);
  }
  return [xs, ys];
}

/** The newest bucket of a series that holds samples. */
export function latestValue(points: TelemetryPoint[] | undefined): number | null {
  for (let i = (points?.length ?? 0) - 1; i >= 0; i--) {
    if (points![i].count > 0) return points![i].value;
  }
  return null;
}

export function historyHasSamples(h: History | undefined): boolean {
  return !!h && h.series_validity.sample_count > 0;
}

export interface LivePoint {
  t: number; // seconds
  cpu: number | null; // null while the processor reading warms up
  // null for a stored bucket without samples, which the charts draw as a gap
  memory: number | null;
  rx: number | null;
  tx: number | null;
}

/** One reading of the stream as a point of the live window. */
export function livePoint(s: Snapshot): LivePoint {
  let rx = 0;
  let tx = 0;
  for (const n of s.network ?? []) {
    rx += n.rx_bytes_per_second;
    tx += n.tx_bytes_per_second;
  }
  return {
    t: Date.parse(s.collected_at) / 1000,
    cpu: s.cpu.sample_status === 'ready' ? s.cpu.usage_percent : null,
    memory: s.memory.used_percent,
    rx,
    tx,
  };
}

/** Adds a reading to the window (a repeated cached reading is not added twice), newest last. */
export function pushLive(window: LivePoint[], p: LivePoint, max = 120): LivePoint[] {
  const last = window[window.length - 1];
  if (last && last.t >= p.t) return window;
  const next = [...window, p];
  return next.length > max ? next.slice(next.length - max) : next;
}

/**
 * The time axis of a chart: the data's own span, widened to at least `span` seconds ending at
 * the newest time, so a chart with one reading shows the window it will fill (not years
 * around a lone point). `now` stands in while there is no reading.
 */
export function timeRange(times: number[], span: number, now = Date.now() / 1000): [number, number] {
  if (times.length === 0) return [now - span, now];
  const min = Math.min(...times);
  const max = Math.max(...times);
  return max - min >= span ? [min, max] : [max - span, max];
}

/** The value axis: from 0 (or below, for negative values) to a little above the largest value. */
export function valueRange(min: number | null, max: number | null, unit: Unit): [number, number] {
  const lo = Math.min(0, min ?? 0);
  const hi = max == null || !Number.isFinite(max) || max <= 0 ? 0 : max;
  if (unit === 'percent') return [lo, Math.min(100, Math.max(hi * 1.1, 1))];
  if (unit === 'count') return [lo, Math.max(1, Math.ceil(hi * 1.1))];
  // Bytes and rates: at least a few bytes tall, so a quiet line sits at the bottom.
  return [lo, Math.max(hi * 1.1, 4)];
}

/**
 * Tick steps the value axis may use: whole numbers for counts; for bytes steps of 1, 2 and 5
 * times powers of ten within each binary unit (1 B … 500 B, 1 KiB … 500 KiB, …), so no two
 * ticks read alike once formatted; decimal steps for percentages.
 */
export function tickSteps(unit: Unit): number[] {
  const decades = [1, 2, 5, 10, 20, 50, 100, 200, 500];
  if (unit === 'bytes' || unit === 'rate') {
    const out: number[] = [];
    for (let p = 0; p < byteUnits.length; p++) for (const m of decades) out.push(m * 1024 ** p);
    return out;
  }
  const out: number[] = [];
  for (let e = unit === 'count' ? 0 : -2; e <= 12; e++) for (const m of [1, 2, 5]) out.push(m * 10 ** e);
  return out;
}

/** Labels of the value axis's ticks; more digits where the usual ones would repeat a label. */
export function tickLabels(ticks: number[], unit: Unit): string[] {
  const plain = ticks.map((t) => formatValue(t, unit));
  if (new Set(plain).size === plain.length || unit === 'count') return plain;
  return ticks.map((t) => {
    if (unit === 'percent') return `${t.toFixed(2)} %`;
    let v = Math.max(0, t);
    let i = 0;
    while (v >= 1024 && i < byteUnits.length - 1) {
      v /= 1024;
      i++;
    }
    return `${v.toFixed(i === 0 ? 0 : 2)} ${byteUnits[i]}${unit === 'rate' ? '/s' : ''}`;
  });
}

/**
 * The live window filled from stored history (series of the history reply by metric name), so
 * the charts open on the last half hour instead of an empty axis: one point per stored bucket
 * from `since` (seconds) on, before the readings of `live` (which win where they overlap), at
 * most `max` in all. A bucket the reply gives with count 0 holds no sample: its value is null,
 * a gap in the chart, never a reading of 0.
 */
export function seedLive(
  series: Record<string, { timestamp: string; value: number; count?: number }[]> | undefined,
  live: LivePoint[],
  since = -Infinity,
  max = 120,
): LivePoint[] {
  const at = new Map<number, LivePoint & { measured: boolean }>();
  const point = (t: number) => {
    let p = at.get(t);
    if (!p) at.set(t, (p = { t, cpu: null, memory: Number.NaN, rx: 0, tx: 0, measured: false }));
    return p;
  };
  const fill = (name: string, set: (p: LivePoint, v: number | null) => void) => {
    for (const v of series?.[name] ?? []) {
      const t = Date.parse(v.timestamp) / 1000;
      if (Number.isNaN(t)) continue;
      const p = point(t);
      const sampled = v.count === undefined || v.count > 0;
      set(p, sampled ? v.value : null);
      if (sampled) p.measured = true;
    }
  };
  fill('vantrell_host_cpu_usage_percent', (p, v) => (p.cpu = v));
  fill('vantrell_host_memory_usage_percent', (p, v) => (p.memory = v));
  fill('vantrell_host_network_rx_bytes_per_second', (p, v) => (p.rx = v));
  fill('vantrell_host_network_tx_bytes_per_second', (p, v) => (p.tx = v));
  const first = live[0]?.t ?? Infinity;
  const stored = [...at.values()]
    .filter((p) => p.t >= since && p.t < first)
    .map(({ measured, ...p }): LivePoint => {
      // A bucket with no sample in any series is a gap in every line.
      if (!measured) return { ...p, cpu: null, memory: null, rx: null, tx: null };
      return { ...p, memory: p.memory !== null && Number.isNaN(p.memory) ? 0 : p.memory };
    })
    .sort((a, b) => a.t - b.t);
  const all = [...stored, ...live];
  return all.length > max ? all.slice(all.length - max) : all;
}
