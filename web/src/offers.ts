// Which areas of the application this node offers, for the navigation, the overview and the
// area views. An area is offered when any part that provides it is built:
//   - a part with an entry in the health report's `subsystems` (GET /api/v1/health) is built
//     when its entry is there and not "unavailable" ("error" or "degraded" still means built);
//   - an area whose parts have no health entry falls back to one read of its main list route,
//     once per refresh: a plain 404/405 (the router's, no envelope) means the route is not
//     registered; a 403 means it is, but not for this role.
// The table below names the providers of each area; move an area to its health key once the
// part that serves it reports one.
import { reactive } from 'vue';
import { probeRoute } from './resources/areas';
import { getHealth, type Check } from './resources/health';
import { isAdmin } from './session';
import { whenLoadsIdle } from './useLoad';

export type Presence = 'checking' | 'offered' | 'restricted' | 'absent' | 'unknown';

/** A route provider with `adminOnly` is a route of the administrators: no other role asks it. */
export type Provider = { health: string } | { route: string; adminOnly?: boolean };

export const providers: Record<string, Provider[]> = {
  workloads: [{ route: '/api/v1/projects' }, { route: '/api/v1/services' }, { route: '/api/v1/stacks' }],
  projects: [{ route: '/api/v1/projects' }],
  services: [{ route: '/api/v1/services' }],
  // The stack manager does not need the Docker layer (it also runs processes and static sites).
  stacks: [{ route: '/api/v1/stacks' }],
  docker: [{ health: 'docker' }],
  // Managed databases run as containers: their routes exist only with the Docker layer.
  databases: [{ health: 'docker' }],
  domains: [{ route: '/api/v1/domains' }],
  email: [{ health: 'smtp' }, { health: 'imap' }],
  webmail: [{ health: 'imap' }, { health: 'smtp' }],
  files: [{ route: '/api/v1/files/info' }],
  ftp: [{ health: 'ftp' }],
  cron: [{ health: 'cron' }],
  // Not the check route: reading it probes the coordinator.
  network: [{ route: '/api/v1/system/panel' }],
  fleet: [{ route: '/api/v1/management/gateway', adminOnly: true }, { route: '/api/v1/storage/tq3/status' }],
  observability: [{ route: '/api/v1/telemetry/alerts' }, { route: '/api/v1/system/info' }],
  operations: [{ health: 'cron' }, { route: '/api/v1/backups' }],
  backups: [{ route: '/api/v1/backups' }],
};

/** What one health entry says of its part; null subsystems means the report could not be read. */
export function healthPresence(subsystems: Record<string, Check> | null, key: string): Presence {
  if (!subsystems) return 'unknown';
  const entry = subsystems[key];
  if (!entry || entry.status === 'unavailable') return 'absent';
  return 'offered';
}

/** An area is offered when any provider is; absent only when every provider is absent. */
export function anyOf(answers: Presence[]): Presence {
  for (const p of ['offered', 'restricted', 'checking', 'unknown'] as const) {
    if (answers.includes(p)) return p;
  }
  return answers.length > 0 ? 'absent' : 'offered';
}

export function areaPresence(
  area: string,
  subsystems: Record<string, Check> | null,
  routes: Record<string, Presence>,
): Presence {
  const list = providers[area];
  if (!list) return 'offered'; // the node's own views (users, settings, audit...)
  return anyOf(
    list.map((p) => ('health' in p ? healthPresence(subsystems, p.health) : routes[p.route] ?? 'checking')),
  );
}

/** The fallback routes, each read once however many areas name it. */
const fallbackRoutes = [
  ...new Set(Object.values(providers).flatMap((l) => l.flatMap((p) => ('route' in p ? [p.route] : [])))),
];
const adminRoutes = new Set(
  Object.values(providers).flatMap((l) => l.flatMap((p) => ('route' in p && p.adminOnly ? [p.route] : []))),
);

/**
 * The fallback routes a role asks: an administrator's route is known to be restricted for any
 * other role without a request the node would refuse (and the console report).
 */
export function routesToProbe(isAdmin: boolean): { probe: string[]; restricted: string[] } {
  return {
    probe: fallbackRoutes.filter((r) => isAdmin || !adminRoutes.has(r)),
    restricted: isAdmin ? [] : fallbackRoutes.filter((r) => adminRoutes.has(r)),
  };
}

interface OfferState {
  subsystems: Record<string, Check> | null;
  routes: Record<string, Presence>;
  /** False until the first health report has been read (or failed). */
  known: boolean;
}

export const offers = reactive<OfferState>({ subsystems: null, routes: {}, known: false });

export function presenceOf(area: string): Presence {
  if (!offers.known && providers[area]) return 'checking';
  return areaPresence(area, offers.subsystems, offers.routes);
}

let generation = 0;

// At most this many probes at once, so they never take every connection the browser keeps to
// the node.
const probesAtOnce = 2;

/**
 * Reads the health report, then the fallback routes once the view on screen has loaded its own
 * data, two at a time; answers already known stay shown.
 */
export async function refreshOffers(): Promise<void> {
  const mine = ++generation;
  const health = await getHealth().catch(() => null);
  if (mine !== generation) return;
  offers.subsystems = health?.subsystems ?? null;
  offers.known = true;
  await whenLoadsIdle();
  const { probe, restricted } = routesToProbe(isAdmin());
  for (const r of restricted) offers.routes[r] = 'restricted';
  const queue = [...probe];
  const worker = async () => {
    for (let route = queue.shift(); route !== undefined && mine === generation; route = queue.shift()) {
      const answer = await probeRoute(route);
      if (mine === generation) offers.routes[route] = answer;
    }
  };
  await Promise.all(Array.from({ length: probesAtOnce }, worker));
}

/** Forgets what was learnt (after sign-out, so the next user's role is asked afresh). */
export function forgetOffers(): void {
  generation++;
  offers.subsystems = null;
  offers.routes = {};
  offers.known = false;
}
