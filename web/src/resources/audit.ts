// The audit trail: newest records first, filtered and paged by the server.
import { api, type Query } from '../api';
import type { Call, OffsetPage } from './common';

export interface AuditRecord {
  ts: string;
  event: string;
  user_id?: string;
  username?: string;
  client_ip?: string;
  resource?: string;
  result?: string;
  detail?: string;
  protocol?: string;
  request_id?: string;
}

export interface AuditTrail {
  items: AuditRecord[];
  summary: {
    count: number;
    ok: number;
    denied: number;
    error: number;
    sources: Record<string, number>;
    resource_families: Record<string, number>;
  };
  pagination: OffsetPage;
}

export interface AuditFilter extends Query {
  q?: string;
  result?: string;
  protocol?: string;
  actor?: string;
  resource?: string;
  resource_family?: string;
  request_id?: string;
  limit?: number;
  offset?: number;
}

export const listAudit = (filter: AuditFilter, o: Call = {}) =>
  api.get<AuditTrail>('/api/v1/audit', filter, o);
