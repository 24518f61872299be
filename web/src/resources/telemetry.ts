// Telemetry: the live reading with its parts, the stored history in buckets, and the live
// stream that sends a new reading about every five seconds.
import { api, type StreamHandle } from '../api';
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

export const getLive = (o: Call = {}) => api.get<Snapshot>('/api/v1/telemetry/live', undefined, o);
export const getHistory = (hours: number, buckets: number, o: Call = {}) =>
  api.get<History>('/api/v1/telemetry/history', { hours, buckets }, o);

/** Follows the live stream; `onSnapshot` gets each reading, `onError` the stream's own errors. */
export function followTelemetry(onSnapshot: (s: Snapshot) => void, onError?: (message: string) => void): StreamHandle {
  return api.stream('/api/v1/telemetry/stream', {
    onEvent: (ev) => {
      try {
        const value = JSON.parse(ev.data);
        if (ev.event === 'snapshot') onSnapshot(value as Snapshot);
        else if (ev.event === 'error') onError?.(String(value?.message ?? 'telemetry error'));
      } catch {
        // A torn event is skipped; the next one follows in five seconds.
      }
    },
  });
}
