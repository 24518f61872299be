// Domains: the names under which the node hosts services and mailboxes.
import { api } from '../api';
import { object, str } from '../shape';
import { pageOf, seg, statusReply, type Call } from './common';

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

const domain = object<Domain>({ id: str, name: str, type: str, owner_id: str, status: str, created_at: str });

export const listDomains = (page = 1, perPage = 50, o: Call = {}) =>
  api.get<DomainPage>('/api/v1/domains', { page, per_page: perPage }, { ...o, shape: pageOf(domain) });

export const createDomain = (d: DomainInput) => api.post('/api/v1/domains', d, { shape: domain });

export const updateDomain = (id: string, change: Partial<DomainInput>) =>
  api.put(`/api/v1/domains/${seg(id)}`, change, { shape: domain });

export const deleteDomain = (id: string) => api.del(`/api/v1/domains/${seg(id)}`, { shape: statusReply });
