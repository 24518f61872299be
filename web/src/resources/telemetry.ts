// Telemetry: the live reading with its parts, the stored history in buckets, and the live
// stream that sends a new reading about every five seconds.
import { api, checkReply, errorMessage, type StreamHandle } from '../api';
import {
  arrayOf,
  bool,
  nullable,
  num,
  object,
  oneOf,
  optional,
  recordOf,
  str,
  type Shape,
} from '../shape';
import type { Call } from './common';

export interface Freshness {
  collected_at: string;
  age_seconds: number;
  stale: boolean;
  source: string;
}

export interface StoragePath {
  name: string;
  kind: string;
  path: string;
  exists: boolean;
  total_bytes: number;
  used_bytes: number;
  free_bytes: number;
  used_percent: number;
  status: string;
  error?: string;
  primary?: boolean;
}

export interface NetworkInterface {
  name: string;
  rx_bytes: number;
  tx_bytes: number;
  rx_bytes_per_second: number;
  tx_bytes_per_second: number;
  oper_state?: string;
  mesh_candidate?: boolean;
}

export interface ProjectResource {
  id: string;
  name: string;
  slug: string;
  kind: string;
  runtime: string;
  status: string;
  domain: string;
  port: number;
  stack_name: string;
  storage_path?: string;
  storage_bytes: number;
  storage_complete: boolean;
  containers: number;
  running_containers: number;
  cpu_percent: number;
  memory_bytes: number;
  last_deployed_at?: string;
  note?: string;
}

export interface HostingCapacity {
  projects_total: number;
  projects_running: number;
  projects_configured: number;
  service_cpu_limit: number;
  service_memory_limit_mb: number;
  primary_storage?: StoragePath;
  available_memory_bytes: number;
  available_storage_bytes: number;
  storage_roots: number;
}

export interface Alert {
  level: 'danger' | 'warning';
  signal: string;
  message: string;
  resource?: string;
  threshold?: string;
}

export interface Snapshot {
  collected_at: string;
  freshness: Freshness;
  host: { hostname: string; os: string; arch: string };
  cpu: {
    cores: number;
    usage_percent: number;
    load1?: number;
    load5?: number;
    load15?: number;
    status: string;
    sample_status: string;
  };
  memory: { total_bytes: number; used_bytes: number; available_bytes: number; used_percent: number; status: string };
  storage: StoragePath[];
  network: NetworkInterface[] | null;
  process: {
    pid: number;
    uptime_seconds: number;
    threads: number;
    heap_alloc_bytes: number;
    heap_sys_bytes: number;
    sys_bytes: number;
    gc_runs: number;
    open_fds?: number;
  };
  runtime: {
    docker_available: boolean;
    docker_status: string;
    containers: number;
    running_containers: number;
    services: number;
    databases: number;
    domains: number;
    email_accounts: number;
    error?: string;
  };
  capacity: HostingCapacity;
  projects: ProjectResource[] | null;
  object_storage: { configured: boolean; endpoint?: string; status: string; message?: string };
  alerts: Alert[];
  notes?: string[];
}

export interface TelemetryPoint {
  timestamp: string;
  bucket_end: string;
  value: number;
  count: number;
}

export interface History {
  range: { since: string; until: string; hours: number; buckets: number };
  series: Record<string, TelemetryPoint[]>;
  series_status: 'unavailable' | 'partial' | 'historical';
  series_validity: { sample_count: number };
  series_note: string;
}

const freshness = object<Freshness>({ collected_at: str, age_seconds: num, stale: bool, source: str });

const storagePath = object<StoragePath>({
  name: str,
  kind: str,
  path: str,
  exists: bool,
  total_bytes: num,
  used_bytes: num,
  free_bytes: num,
  used_percent: num,
  status: str,
  error: optional(str),
  primary: optional(bool),
});

const networkInterface = object<NetworkInterface>({
  name: str,
  rx_bytes: num,
  tx_bytes: num,
  rx_bytes_per_second: num,
  tx_bytes_per_second: num,
  oper_state: optional(str),
  mesh_candidate: optional(bool),
});

const projectResource = object<ProjectResource>({
  id: str,
  name: str,
  slug: str,
  kind: str,
  runtime: str,
  status: str,
  domain: str,
  port: num,
  stack_name: str,
  storage_path: optional(str),
  storage_bytes: num,
  storage_complete: bool,
  containers: num,
  running_containers: num,
  cpu_percent: num,
  memory_bytes: num,
  last_deployed_at: optional(str),
  note: optional(str),
});

const capacity = object<HostingCapacity>({
  projects_total: num,
  projects_running: num,
  projects_configured: num,
  service_cpu_limit: num,
  service_memory_limit_mb: num,
  primary_storage: optional(storagePath),
  available_memory_bytes: num,
  available_storage_bytes: num,
  storage_roots: num,
});

const alert = object<Alert>({
  level: oneOf('danger', 'warning'),
  signal: str,
  message: str,
  resource: optional(str),
  threshold: optional(str),
});

type Part<K extends keyof Snapshot> = Snapshot[K];

const snapshotShape = object<Snapshot>({
  collected_at: str,
  freshness,
  host: object<Part<'host'>>({ hostname: str, os: str, arch: str }),
  cpu: object<Part<'cpu'>>({
    cores: num,
    usage_percent: num,
    load1: optional(num),
    load5: optional(num),
    load15: optional(num),
    status: str,
    sample_status: str,
  }),
  memory: object<Part<'memory'>>({
    total_bytes: num,
    used_bytes: num,
    available_bytes: num,
    used_percent: num,
    status: str,
  }),
  storage: arrayOf(storagePath),
  network: nullable(arrayOf(networkInterface)),
  process: object<Part<'process'>>({
    pid: num,
    uptime_seconds: num,
    threads: num,
    heap_alloc_bytes: num,
    heap_sys_bytes: num,
    sys_bytes: num,
    gc_runs: num,
    open_fds: optional(num),
  }),
  runtime: object<Part<'runtime'>>({
    docker_available: bool,
    docker_status: str,
    containers: num,
    running_containers: num,
    services: num,
    databases: num,
    domains: num,
    email_accounts: num,
    error: optional(str),
  }),
  capacity,
  projects: nullable(arrayOf(projectResource)),
  object_storage: object<Part<'object_storage'>>({
    configured: bool,
    endpoint: optional(str),
    status: str,
    message: optional(str),
  }),
  alerts: arrayOf(alert),
  notes: optional(arrayOf(str)),
});

const point = object<TelemetryPoint>({ timestamp: str, bucket_end: str, value: num, count: num });

const historyShape: Shape<History> = object<History>({
  range: object<History['range']>({ since: str, until: str, hours: num, buckets: num }),
  series: recordOf(arrayOf(point)),
  series_status: oneOf('unavailable', 'partial', 'historical'),
  series_validity: object<History['series_validity']>({ sample_count: num }),
  series_note: str,
});

const streamPath = '/api/v1/telemetry/stream';

export const getLive = (o: Call = {}) => api.get('/api/v1/telemetry/live', undefined, { ...o, shape: snapshotShape });
export const getHistory = (hours: number, buckets: number, o: Call = {}) =>
  api.get('/api/v1/telemetry/history', { hours, buckets }, { ...o, shape: historyShape });

/**
 * Follows the live stream; `onSnapshot` gets each reading, `onError` the stream's own errors
 * and the text of a reading of another form (which is skipped, as a torn event is).
 */
export function followTelemetry(onSnapshot: (s: Snapshot) => void, onError?: (message: string) => void): StreamHandle {
  return api.stream(streamPath, {
    onEvent: (ev) => {
      let value: unknown;
      try {
        value = JSON.parse(ev.data);
      } catch {
        return; // A torn event is skipped; the next one follows in five seconds.
      }
      if (ev.event === 'snapshot') {
        let snapshot: Snapshot;
        try {
          snapshot = checkReply(`GET ${streamPath}`, snapshotShape, value);
        } catch (err) {
          onError?.(errorMessage(err));
          return;
        }
        try {
          onSnapshot(snapshot);
        } catch {
          // The view's own fault with one reading does not end the stream.
        }
      } else if (ev.event === 'error') {
        onError?.(String((value as { message?: unknown } | null)?.message ?? 'telemetry error'));
      }
    },
  });
}
