// The list routes the workloads overview reads for the kinds whose areas have no resource of
// their own yet (stacks and projects have theirs), typed with the members the overview shows.
// Each is read on its own: a part the node lacks answers 404 and leaves only its card empty.
import { api } from '../api';
import type { Call } from './common';

export interface ServiceSummary {
  id: string;
  name: string;
  type: string;
  /** The supervisor's word for the process ("running", "stopped", ...). */
  svc_status?: string;
  status?: string;
}

export interface ServicePage {
  items: ServiceSummary[];
  total: number;
}

export interface ContainerSummary {
  id: string;
  name: string;
  image: string;
  state: string;
  status?: string;
}

export interface DatabaseSummary {
  id: string;
  name: string;
  type: string;
  status: string;
}

export const listServiceSummaries = (o: Call = {}) =>
  api.get<ServicePage>('/api/v1/services', { page: 1, per_page: 100 }, o);

export const listContainerSummaries = (o: Call = {}) =>
  api.get<ContainerSummary[]>('/api/v1/docker/containers', undefined, o);

export const listDatabaseSummaries = (o: Call = {}) =>
  api.get<DatabaseSummary[]>('/api/v1/databases', undefined, o);
