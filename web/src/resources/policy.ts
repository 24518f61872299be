// The access policy document: the viewer's role and permissions, the security surfaces and
// what the node counts of its identities.
import { api } from '../api';
import { arrayOf, bool, num, object, recordOf, str } from '../shape';
import type { Call } from './common';

export interface Policy {
  viewer: { user_id: string; username: string; role: string; permissions: Record<string, boolean> };
  surfaces: Array<{ id: string; title: string; detail: string; type: string; section: string }>;
  resources: Record<string, number>;
  capabilities: Record<string, boolean>;
}

const policy = object<Policy>({
  viewer: object<Policy['viewer']>({ user_id: str, username: str, role: str, permissions: recordOf(bool) }),
  surfaces: arrayOf(object<Policy['surfaces'][number]>({ id: str, title: str, detail: str, type: str, section: str })),
  resources: recordOf(num),
  capabilities: recordOf(bool),
});

export const getPolicy = (o: Call = {}) => api.get('/api/v1/policy', undefined, { ...o, shape: policy });
