// Stacks: deploy a stack file, list, read the state record, stop, restart, roll back, delete,
// read the logs of every service and the stack's activity timeline.
import { api, type StreamHandle } from '../api';
import { arrayOf, num, object, optional, recordOf, str } from '../shape';
import { seg, statusReply, type Call } from './common';
import { feedEventShape, type FeedEvent } from './events';

export interface StackSummary {
  name: string;
  /** "running", "failed", "rolled_back", "stopped", "deploying", "deleted" or "unknown". */
  status: string;
  /** Absent for a stack directory without a readable state record. */
  deployed_at?: string;
}

export interface ServiceState {
  type: string;
  process_id?: string;
  container_id?: string;
  /** "starting", "running", "failed", "removed" or "stopped". */
  status: string;
  error?: string;
}

export interface StackState {
  name: string;
  deployed_at: string;
  status: string;
  yaml_hash?: string;
  services: Record<string, ServiceState>;
}

export interface StackLogs {
  name: string;
  status: string;
  /** Per service: its recent output. */
  logs: Record<string, string>;
  /** Per service without output to show (its container gone, its process not run), why. */
  notes?: Record<string, string>;
}

export interface PreviousState {
  name?: string;
  deployed_at?: string;
  status?: string;
  services?: number;
}

export interface RollbackReply {
  status: string;
  stack: string;
  previous: PreviousState;
  message: string;
}

export interface StackActivity {
  workload: { kind: string; name: string; status: string; deployed_at: string; services: number };
  items: FeedEvent[];
  summary: { count: number; audit: number; deploy: number; services: number; state: string };
}

const path = (name: string, rest = '') => `/api/v1/stacks/${seg(name)}${rest}`;
// Stop, restart and rollback carry no body, but their chain asks for a JSON content type.
const noBody = {};

const stackSummary = object<StackSummary>({ name: str, status: str, deployed_at: optional(str) });
const stackState = object<StackState>({
  name: str,
  deployed_at: str,
  status: str,
  yaml_hash: optional(str),
  services: recordOf(
    object<ServiceState>({
      type: str,
      process_id: optional(str),
      container_id: optional(str),
      status: str,
      error: optional(str),
    }),
  ),
});

const deployed = object<{ name: string; status: string }>({ name: str, status: str });
const rollbackReply = object<RollbackReply>({
  status: str,
  stack: str,
  previous: object<PreviousState>({
    name: optional(str),
    deployed_at: optional(str),
    status: optional(str),
    services: optional(num),
  }),
  message: str,
});
const stackLogsShape = object<StackLogs>({ name: str, status: str, logs: recordOf(str), notes: optional(recordOf(str)) });
const stackActivityShape = object<StackActivity>({
  workload: object<StackActivity['workload']>({ kind: str, name: str, status: str, deployed_at: str, services: num }),
  items: arrayOf(feedEventShape),
  summary: object<StackActivity['summary']>({ count: num, audit: num, deploy: num, services: num, state: str }),
});

export const listStacks = (o: Call = {}) => api.get('/api/v1/stacks', undefined, { ...o, shape: arrayOf(stackSummary) });
export const getStack = (name: string, o: Call = {}) => api.get(path(name), undefined, { ...o, shape: stackState });
/** Deploys a stack file as given (at most 1 MiB); resolves to the stack's name and status. */
export const deployStack = (yaml: string) =>
  api.postText('/api/v1/stacks/deploy', yaml, { shape: deployed });
export const stopStack = (name: string) => api.post(path(name, '/stop'), noBody, { shape: statusReply });
export const restartStack = (name: string) => api.post(path(name, '/restart'), noBody, { shape: statusReply });
export const rollbackStack = (name: string) => api.post(path(name, '/rollback'), noBody, { shape: rollbackReply });
export const deleteStack = (name: string) => api.del(path(name), { shape: statusReply });
export const stackLogs = (name: string, o: Call = {}) =>
  api.get(path(name, '/logs'), undefined, { ...o, shape: stackLogsShape });
export const stackActivity = (name: string, o: Call = {}) =>
  api.get(path(name, '/activity'), undefined, { ...o, shape: stackActivityShape });

/** The largest stack file the node accepts. */
export const maxStackFileBytes = 1 << 20;

/**
 * The problems of a refused stack file, one per line: the node lists validation problems after
 * "stack validation failed:" as "  - <problem>" lines; any other message is one problem.
 */
/**
 * Whether a deploy's refusal came after the node took the file and began deploying it: a
 * service, a domain or the clean-up of the previous deploy failed, and what the deploy had
 * started was ended again (the node's own words for those steps).
 */
export function deployedThenFailed(message: string): boolean {
  return /^(deploy service |deploy domain |clean up previous deployment: |deployment cancelled)/.test(message);
}

export function stackProblems(message: string): string[] {
  const lines = message.split('\n');
  if (lines[0] !== 'stack validation failed:') return [message];
  return lines.slice(1).map((l) => l.replace(/^ {2}- /, ''));
}

/** One line of a followed stack log: a container's with the time it wrote it, a process's with the time the node read it. */
export interface StackLogLine {
  service: string;
  line: string;
  time: string;
}

export interface StackLogHandlers {
  /** The stream (re)opened: what follows starts again with each service's recent output. */
  onOpen: () => void;
  onLine: (l: StackLogLine) => void;
  /**
   * A service's output ended: `error` says why reading it failed, `note` why it has nothing to
   * show (its container is gone, its process has not run); both empty when it simply ended.
   */
  onEnded: (service: string, error: string, note: string) => void;
  /** The browser fell behind and the node left out this many lines. */
  onDropped: (lines: number) => void;
  onError: (err: unknown) => void;
}

/** Follows every service's output of stack `name` until close(). */
export function followStackLogs(name: string, h: StackLogHandlers): StreamHandle {
  return api.stream(
    path(name, '/logs'),
    {
      onOpen: h.onOpen,
      onError: h.onError,
      onEvent: (ev) => {
        let data: Record<string, unknown>;
        try {
          data = JSON.parse(ev.data) as Record<string, unknown>;
        } catch {
          return;
        }
        const text = (k: string) => (typeof data[k] === 'string' ? (data[k] as string) : '');
        if (ev.event === 'log') h.onLine({ service: text('service'), line: text('line'), time: text('time') });
        else if (ev.event === 'ended') h.onEnded(text('service'), text('error'), text('note'));
        else if (ev.event === 'dropped') h.onDropped(typeof data.lines === 'number' ? data.lines : 0);
      },
    },
    { follow: 'true' },
  );
}
