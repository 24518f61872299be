// What the Network view says of the mesh certificate and the mesh ingress check: the state of a
// certificate from its expiry, and one row per required scope from a check's probes.
import type { MeshCertificate, MeshIngressCheck } from './resources/system';

export type CertState = 'missing' | 'unknown' | 'expired' | 'expiring_soon' | 'healthy';

const DAY = 86400;

/** "missing" without a file, "unknown" when it does not parse, else by the time left. */
export function certificateState(c: MeshCertificate): CertState {
  if (!c.present) return 'missing';
  if (c.seconds_until_expiration === undefined || c.expired === undefined) return 'unknown';
  if (c.expired) return 'expired';
  return c.seconds_until_expiration <= 14 * DAY ? 'expiring_soon' : 'healthy';
}

/** "expires in 3 days", "expired 2 hours ago", "expires in 40 minutes". */
export function expiryText(seconds: number): string {
  const abs = Math.abs(seconds);
  let amount: number;
  let unit: string;
  if (abs >= 2 * DAY) [amount, unit] = [Math.floor(abs / DAY), 'day'];
  else if (abs >= 2 * 3600) [amount, unit] = [Math.floor(abs / 3600), 'hour'];
  else [amount, unit] = [Math.max(1, Math.floor(abs / 60)), 'minute'];
  const span = `${amount} ${unit}${amount === 1 ? '' : 's'}`;
  return seconds > 0 ? `expires in ${span}` : `expired ${span} ago`;
}

export interface ScopeRow {
  scope: string;
  /** "authorized", "refused" (reachable, not authorized), "unreachable" or "not_checked". */
  state: 'authorized' | 'refused' | 'unreachable' | 'not_checked';
  detail: string;
}

/** One row per required scope, in the order the node names them. */
export function scopeRows(check: MeshIngressCheck): ScopeRow[] {
  return check.required_scopes.map((scope) => {
    const probe = check.check?.checks.find((c) => c.scope === scope);
    if (!probe) return { scope, state: 'not_checked', detail: 'Not probed yet.' };
    const where = `${probe.method} ${probe.path}`;
    if (!probe.reachable) return { scope, state: 'unreachable', detail: `${where}: ${probe.message}` };
    if (!probe.authorized) {
      return { scope, state: 'refused', detail: `${where} answered ${probe.status_code}: ${probe.message}` };
    }
    return { scope, state: 'authorized', detail: `${where} answered ${probe.status_code}` };
  });
}
