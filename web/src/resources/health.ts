// The health report with its subsystems, and the readiness probe.
import { api, ApiError, checkReply } from '../api';
import { object, optional, recordOf, str } from '../shape';
import type { Call } from './common';

export interface Check {
  status: string;
  error?: string;
}

export interface Health {
  status: string;
  version: string;
  uptime: string;
  subsystems: Record<string, Check>;
}

export interface Readiness {
  status: string;
  checks: Record<string, Check>;
}

const check = object<Check>({ status: str, error: optional(str) });
const readiness = object<Readiness>({ status: str, checks: recordOf(check) });
const health = object<Health>({ status: str, version: str, uptime: str, subsystems: recordOf(check) });

export const getHealth = (o: Call = {}) => api.get('/api/v1/health', undefined, { ...o, shape: health });

/** The readiness report; a node that is not ready answers 503 with the report all the same. */
export async function getReadiness(o: Call = {}): Promise<Readiness> {
  const r = await api.raw('GET', '/readyz', o);
  if (r.data !== undefined) return checkReply('GET /readyz', readiness, r.data);
  throw new ApiError(r.status, r.error?.code ?? '', r.error?.message ?? 'no readiness report');
}
