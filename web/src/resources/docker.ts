// The Docker layer: containers with state and health, their actions and logs, images with
// pulls, volumes and networks.
import { api, readCookie, SSEParser, type StreamHandle } from '../api';
import { arrayOf, nullable, num, object, optional, str } from '../shape';
import { seg, statusReply, type Call } from './common';

export interface ContainerPort {
  private_port: number;
  public_port: number;
  ip: string;
  protocol: string;
}

export interface Container {
  id: string;
  name: string;
  image: string;
  status: string;
  state: string;
  health_status?: string;
  ports: ContainerPort[] | null;
}

export interface Image {
  id: string;
  repo_tags: string[];
  size: number;
  created: number;
}

export interface Volume {
  name: string;
  driver: string;
  mountpoint: string;
  created_at: string;
}

export interface Network {
  id: string;
  name: string;
  driver: string;
}

export type ContainerAction = 'start' | 'stop' | 'restart';

const container = object<Container>({
  id: str,
  name: str,
  image: str,
  status: str,
  state: str,
  health_status: optional(str),
  ports: nullable(
    arrayOf(object<ContainerPort>({ private_port: num, public_port: num, ip: str, protocol: str })),
  ),
});
const image = object<Image>({ id: str, repo_tags: arrayOf(str), size: num, created: num });
const volume = object<Volume>({ name: str, driver: str, mountpoint: str, created_at: str });
const network = object<Network>({ id: str, name: str, driver: str });

export const listContainers = (o: Call = {}) => api.get('/api/v1/docker/containers', undefined, { ...o, shape: arrayOf(container) });
export const containerAction = (id: string, action: ContainerAction) =>
  api.post(`/api/v1/docker/containers/${seg(id)}/${action}`, {}, { shape: statusReply });
export const removeContainer = (id: string) => api.del(`/api/v1/docker/containers/${seg(id)}`, { shape: statusReply });
export const listImages = (o: Call = {}) => api.get('/api/v1/docker/images', undefined, { ...o, shape: arrayOf(image) });
export const removeImage = (id: string) => api.del(`/api/v1/docker/images/${seg(id)}`, { shape: statusReply });
export const listVolumes = (o: Call = {}) => api.get('/api/v1/docker/volumes', undefined, { ...o, shape: arrayOf(volume) });
/** A created volume or network answers with its name. */
const named = object<{ name: string }>({ name: str });
export const createVolume = (name: string) => api.post('/api/v1/docker/volumes', { name }, { shape: named });
export const removeVolume = (name: string) => api.del(`/api/v1/docker/volumes/${seg(name)}`, { shape: statusReply });
export const listNetworks = (o: Call = {}) => api.get('/api/v1/docker/networks', undefined, { ...o, shape: arrayOf(network) });
export const createNetwork = (name: string) => api.post('/api/v1/docker/networks', { name }, { shape: named });
export const removeNetwork = (id: string) => api.del(`/api/v1/docker/networks/${seg(id)}`, { shape: statusReply });

/** Follows a container's log: one call per line; the stream is closed when the log ends. */
export function followLogs(id: string, onLine: (line: string) => void, onEnd: () => void): StreamHandle {
  const handle = api.stream(
    `/api/v1/docker/containers/${seg(id)}/logs`,
    {
      onEvent: (ev) => {
        if (ev.event === 'log') onLine(ev.data);
        if (ev.event === 'done') {
          handle.close();
          onEnd();
        }
      },
    },
    { follow: 'true' },
  );
  return handle;
}

/** One event of a pull: "progress" (the engine's JSON text), then "done" or "error". */
export interface PullEvent {
  event: string;
  data: string;
}

/** Pulls `ref`, handing each event of the progress stream to `onEvent` as it arrives. */
export async function pullImage(ref: string, onEvent: (ev: PullEvent) => void): Promise<void> {
  const res = await fetch('/api/v1/docker/images/pull?stream=true', {
    method: 'POST',
    credentials: 'same-origin',
    headers: {
      'Content-Type': 'application/json',
      Accept: 'text/event-stream',
      'X-CSRF-Token': readCookie(document.cookie, 'csrf_token') ?? '',
    },
    body: JSON.stringify({ ref }),
  });
  if (!res.ok || !res.body) {
    let message = `pull failed (${res.status})`;
    try {
      message = (await res.json())?.error?.message ?? message;
    } catch {
      // not a JSON reply
    }
    onEvent({ event: 'error', data: message });
    return;
  }
  const parser = new SSEParser(onEvent);
  const reader = res.body.getReader();
  const decoder = new TextDecoder();
  for (;;) {
    const { value, done } = await reader.read();
    if (done) break;
    parser.feed(decoder.decode(value, { stream: true }));
  }
  parser.end();
}

/**
 * The badge status of a container: running is good; one that died, or exited with a code other
 * than 0 ("Exited (137) 2 minutes ago"), is bad; one that exited 0 (stopped on purpose) or is
 * created or paused is neutral.
 */
export function containerTone(state: string, status: string): string {
  if (state === 'running') return 'ok';
  if (state === 'dead') return 'error';
  if (state === 'exited') {
    const code = /\((-?\d+)\)/.exec(status)?.[1];
    return code !== undefined && code !== '0' ? 'error' : 'neutral';
  }
  return 'neutral';
}
