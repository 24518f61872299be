// The audit trail: newest records first, filtered and paged by the server.
import { api, type Query } from '../api';
import { arrayOf, num, object, optional, recordOf, str } from '../shape';
import { offsetPageShape, type Call, type OffsetPage } from './common';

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

const optionalText = optional(str);
const auditTrail = object<AuditTrail>({
  items: arrayOf(
    object<AuditRecord>({
      ts: str,
      event: str,
      user_id: optionalText,
      username: optionalText,
      client_ip: optionalText,
      resource: optionalText,
      result: optionalText,
      detail: optionalText,
      protocol: optionalText,
      request_id: optionalText,
    }),
  ),
  summary: object<AuditTrail['summary']>({
    count: num,
    ok: num,
    denied: num,
    error: num,
    sources: recordOf(num),
    resource_families: recordOf(num),
  }),
  pagination: offsetPageShape,
});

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
  api.get('/api/v1/audit', filter, { ...o, shape: auditTrail });
