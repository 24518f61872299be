// Domains: the names under which the node hosts services and mailboxes.
import { api } from '../api';
import { seg, type Call } from './common';

export interface Domain {
  id: string;
  name: string;
  type: string;
  /** The owning user's id; empty for none. */
  owner_id: string;
  status: string;
  created_at: string;
}

export interface DomainPage {
  items: Domain[];
  total: number;
  page: number;
  per_page: number;
}

export type DomainInput = Pick<Domain, 'name' | 'type'> & Partial<Pick<Domain, 'status' | 'owner_id'>>;

export const listDomains = (page = 1, perPage = 50, o: Call = {}) =>
  api.get<DomainPage>('/api/v1/domains', { page, per_page: perPage }, o);

export const createDomain = (d: DomainInput) => api.post<Domain>('/api/v1/domains', d);

export const updateDomain = (id: string, change: Partial<DomainInput>) =>
  api.put<Domain>(`/api/v1/domains/${seg(id)}`, change);

export const deleteDomain = (id: string) => api.del<{ status: string }>(`/api/v1/domains/${seg(id)}`);
