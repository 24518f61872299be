// Reads of the list and status routes that the area views show as they come (areas.ts names
// them). These replies have no fixed type here: the area view shows whatever document it gets.
import { api, type Query, type StreamHandle, type StreamHandlers } from '../api';
import type { Call } from './common';

export const readSource = (path: string, query: Query, o: Call = {}) =>
  api.get<unknown>(path, query, o);

export const followSource = (stream: string, handlers: StreamHandlers): StreamHandle =>
  api.stream(stream, handlers);

/** Whether a route answers for itself: 'absent' when the node has no such route. */
export type Presence = 'offered' | 'restricted' | 'absent' | 'unknown';

export async function probeRoute(path: string, o: Call = {}): Promise<Presence> {
  const r = await api.raw('GET', path, o).catch(() => null);
  if (!r) return 'unknown';
  if (r.ok) return 'offered';
  if (r.status === 403) return 'restricted';
  if ((r.status === 404 || r.status === 405) && !r.error?.code) return 'absent';
  return 'offered'; // the route answered for itself, so the part exists
}
