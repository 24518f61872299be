// The access policy document: the viewer's role and permissions, the security surfaces and
// what the node counts of its identities.
import { api } from '../api';
import type { Call } from './common';

export interface Policy {
  viewer: { user_id: string; username: string; role: string; permissions: Record<string, boolean> };
  surfaces: Array<{ id: string; title: string; detail: string; type: string; section: string }>;
  resources: Record<string, number>;
  capabilities: Record<string, boolean>;
}

export const getPolicy = (o: Call = {}) => api.get<Policy>('/api/v1/policy', undefined, o);
