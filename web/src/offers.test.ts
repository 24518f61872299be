import { describe, expect, it } from 'vitest';
import { navGroups } from './nav';
import { areaPresence, providers, routesToProbe, type Presence } from './offers';
import type { Check } from './resources/health';

const ok = { status: 'ok' };
const off = { status: 'unavailable' };
// A node built without the Docker layer, mail, FTP and cron: their entries say "unavailable",
// Docker has none.
const bare: Record<string, Check> = { cron: off, disk: ok, ftp: off, imap: off, smtp: off, sqlite: ok };
const full: Record<string, Check> = {
  ...bare,
  cron: ok,
  docker: { status: 'error', error: 'daemon not answering' },
  ftp: ok,
  imap: { status: 'degraded', error: 'dial timeout' },
  smtp: off,
};

describe('areaPresence', () => {
  const cases: Array<[string, Record<string, Check> | null, Record<string, Presence>, Record<string, Presence>]> = [
    [
      'parts without a health entry, or with "unavailable", are not on the node',
      bare,
      {},
      { docker: 'absent', databases: 'absent', email: 'absent', webmail: 'absent', ftp: 'absent', cron: 'absent' },
    ],
    [
      'a failing part is still built; one provider of several is enough',
      full,
      {},
      { docker: 'offered', databases: 'offered', email: 'offered', webmail: 'offered', ftp: 'offered', cron: 'offered', operations: 'offered' },
    ],
    [
      'areas without a health entry follow their route; any route of several is enough',
      bare,
      { '/api/v1/projects': 'absent', '/api/v1/services': 'restricted', '/api/v1/stacks': 'absent', '/api/v1/backups': 'absent' },
      { projects: 'absent', services: 'restricted', workloads: 'restricted', stacks: 'absent', operations: 'absent', domains: 'checking' },
    ],
    [
      'an unreadable health report marks nothing as missing',
      null,
      { '/api/v1/backups': 'absent' },
      { docker: 'unknown', cron: 'unknown', operations: 'unknown' },
    ],
    ['the node’s own views are always offered', bare, {}, { users: 'offered', settings: 'offered', audit: 'offered' }],
  ];
  it.each(cases)('%s', (_, subsystems, routes, want) => {
    for (const [area, presence] of Object.entries(want)) {
      expect([area, areaPresence(area, subsystems, routes)]).toEqual([area, presence]);
    }
  });

  it('knows a provider for every area in the navigation that a part serves', () => {
    const own = new Set(['overview', 'events', 'security', 'policy', 'certificates', 'audit', 'users', 'settings']);
    for (const g of navGroups) for (const i of g.items) if (!own.has(i.name)) expect(providers[i.name], i.name).toBeDefined();
  });
});

describe('routesToProbe', () => {
  it('asks an administrator every route and any other role none of the administrators own', () => {
    const admin = routesToProbe(true);
    expect(admin.probe).toContain('/api/v1/management/gateway');
    expect(admin.restricted).toEqual([]);
    const other = routesToProbe(false);
    expect(other.probe).not.toContain('/api/v1/management/gateway');
    expect(other.probe).toContain('/api/v1/storage/tq3/status');
    expect(other.restricted).toEqual(['/api/v1/management/gateway']);
  });
});
