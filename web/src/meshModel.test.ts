import { describe, expect, it } from 'vitest';
import { certificateState, expiryText, scopeRows } from './meshModel';
import type { MeshCertificate, MeshIngressCheck } from './resources/system';

const cert = (c: Partial<MeshCertificate>): MeshCertificate => ({
  present: true,
  key_present: true,
  auto_managed: true,
  cert_file: '/c/mesh.crt',
  key_file: '/c/mesh.key',
  ca_file: '/c/mesh-ca.crt',
  ...c,
});

describe('certificateState', () => {
  it.each([
    [{ present: false }, 'missing'],
    [{}, 'unknown'],
    [{ expired: true, seconds_until_expiration: -86400 }, 'expired'],
    [{ expired: false, seconds_until_expiration: 14 * 86400 }, 'expiring_soon'],
    [{ expired: false, seconds_until_expiration: 14 * 86400 + 1 }, 'healthy'],
  ] as const)('%j is %s', (c, want) => {
    expect(certificateState(cert(c))).toBe(want);
  });
});

describe('expiryText', () => {
  it.each([
    [90 * 86400 + 5, 'expires in 90 days'],
    [86400 * 1.5, 'expires in 36 hours'],
    [59, 'expires in 1 minute'],
    [-86400 * 3, 'expired 3 days ago'],
    [-7200, 'expired 2 hours ago'],
  ])('%d seconds', (s, want) => {
    expect(expiryText(s)).toBe(want);
  });
});

describe('scopeRows', () => {
  const base: MeshIngressCheck = {
    enabled: true,
    configured: true,
    coordinator_url_set: true,
    api_token_set: true,
    coordinator_insecure_tls: false,
    required_scopes: ['ingress:read', 'ingress:write', 'ingress:delete'],
    peer_id: 'p',
    address_family: 'auto',
    service_prefix: 'Morvek Vantrell',
    ready: false,
    activation_hint: '',
    reason: '',
    checked: false,
  };
  it('lists every scope as not checked without a probe', () => {
    expect(scopeRows(base).map((r) => r.state)).toEqual(['not_checked', 'not_checked', 'not_checked']);
  });
  it('reads each probe', () => {
    const probe = (scope: string, status: number, reachable: boolean, authorized: boolean, message: string) => ({
      scope, method: 'GET', path: '/v1/ingress/services', status_code: status, reachable, authorized, message,
    });
    const rows = scopeRows({
      ...base,
      checked: true,
      check: {
        ready: false, reachable: false, authorized: false, checked_at: '', message: '',
        required_scopes: base.required_scopes,
        checks: [
          probe('ingress:read', 200, true, true, 'authorized'),
          probe('ingress:write', 403, true, false, 'coordinator rejected token for ingress:write'),
          probe('ingress:delete', 0, false, false, 'mesh ingress request failed: refused'),
        ],
      },
    });
    expect(rows.map((r) => r.state)).toEqual(['authorized', 'refused', 'unreachable']);
    expect(rows[1].detail).toBe('GET /v1/ingress/services answered 403: coordinator rejected token for ingress:write');
  });
});
