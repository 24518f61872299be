// Supervised services: the stored definitions with the supervisor's live figures, create,
// change, delete, start, stop, restart, the live log stream and the activity timeline.
import { api, type StreamHandle, type StreamHandlers } from '../api';
import { arrayOf, bool, num, object, str, type Fields } from '../shape';
import { pageOf, seg, statusReply, type Call } from './common';
import { feedEventShape, type FeedEvent } from './events';

export interface Service {
  id: string;
  name: string;
  domain_id: string;
  type: string;
  command: string;
  working_dir: string;
  port: number;
  /** The environment as JSON object text ("{}" or "" for none). */
  env: string;
  auto_restart: boolean;
  /** 0: no limit. */
  max_restarts: number;
  /** "": none; "/path": HTTP GET; anything else: a TCP connect. */
  health_check: string;
  /** 0: the service's port. */
  health_port: number;
  log_path: string;
  cpu_limit: number;
  memory_limit_mb: number;
  /** The status an endpoint last recorded ("stopped", "running"). */
  status: string;
  pid: number;
  created_at: string;
  updated_at: string;
}

/** A list item: the stored record beside what the supervisor knows now. */
export interface ServiceStatus extends Service {
  /** "starting", "running", "exited", "restarting", "crashed", "stopped", or the stored status. */
  svc_status: string;
  uptime: number;
  healthy: boolean;
  cpu_percent: number;
  mem_mb: number;
  error: string;
}

export interface ServicePage {
  items: ServiceStatus[];
  total: number;
  page: number;
  per_page: number;
}

/** What a client sets of a service. */
export type ServiceInput = Pick<
  Service,
  | 'name'
  | 'type'
  | 'command'
  | 'working_dir'
  | 'port'
  | 'env'
  | 'auto_restart'
  | 'max_restarts'
  | 'health_check'
  | 'health_port'
  | 'cpu_limit'
  | 'memory_limit_mb'
>;

const serviceFields: Fields<Service> = {
  id: str,
  name: str,
  domain_id: str,
  type: str,
  command: str,
  working_dir: str,
  port: num,
  env: str,
  auto_restart: bool,
  max_restarts: num,
  health_check: str,
  health_port: num,
  log_path: str,
  cpu_limit: num,
  memory_limit_mb: num,
  status: str,
  pid: num,
  created_at: str,
  updated_at: str,
};
const service = object<Service>(serviceFields);
const serviceStatus = object<ServiceStatus>({
  ...serviceFields,
  svc_status: str,
  uptime: num,
  healthy: bool,
  cpu_percent: num,
  mem_mb: num,
  error: str,
});

export const listServices = (page = 1, perPage = 100, o: Call = {}) =>
  api.get('/api/v1/services', { page, per_page: perPage }, { ...o, shape: pageOf(serviceStatus) });

export const createService = (svc: ServiceInput) => api.post('/api/v1/services', svc, { shape: service });

/** A change names store columns: the environment goes as `env_json`. */
export function updateService(id: string, svc: ServiceInput) {
  const { env, ...rest } = svc;
  return api.put(`/api/v1/services/${seg(id)}`, { ...rest, env_json: env }, { shape: service });
}

export const deleteService = (id: string) => api.del(`/api/v1/services/${seg(id)}`, { shape: statusReply });

type Action = 'start' | 'stop' | 'restart';
export const serviceAction = (id: string, action: Action) =>
  api.post(`/api/v1/services/${seg(id)}/${action}`, {}, { shape: statusReply });

/**
 * Follows the service's log: the lines the node still holds, then new ones. After the node ends
 * the stream it is opened again from the last line seen, so no line comes twice. A service that
 * has not run yet has no lines: the node says so in a sentence (onNote) and the stream waits.
 */
export function followServiceLogs(
  id: string,
  onLine: (line: string) => void,
  handlers: Omit<StreamHandlers, 'onEvent'> & { onNote?: (sentence: string) => void } = {},
): StreamHandle {
  const query = { since: 0 };
  return api.stream(
    `/api/v1/services/${seg(id)}/logs`,
    {
      ...handlers,
      onEvent: (ev) => {
        if (ev.event === 'note') handlers.onNote?.(ev.data);
        if (ev.event !== 'log') return;
        query.since += 1;
        onLine(ev.data);
      },
    },
    query,
  );
}

export interface ServiceActivity {
  workload: { kind: string; id: string; name: string; status: string; type: string; port: number };
  items: FeedEvent[];
  summary: { count: number; audit: number; lifecycle: number; routing: number; runtime_state: string };
}

const serviceActivityShape = object<ServiceActivity>({
  workload: object<ServiceActivity['workload']>({ kind: str, id: str, name: str, status: str, type: str, port: num }),
  items: arrayOf(feedEventShape),
  summary: object<ServiceActivity['summary']>({
    count: num,
    audit: num,
    lifecycle: num,
    routing: num,
    runtime_state: str,
  }),
});

/** The service's timeline: registration, changes, status, its domain and its audit records. */
export const serviceActivity = (id: string, o: Call = {}) =>
  api.get(`/api/v1/services/${seg(id)}/activity`, undefined, { ...o, shape: serviceActivityShape });
