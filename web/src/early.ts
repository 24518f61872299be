// The requests a page load needs first, sent all at once as soon as the page's first script runs,
// instead of one after another as the session check, the shell and the first view come to ask:
// the session (who is signed in, the role's permissions) and the shell's site name on every
// route, and the overview's own reports when the overview is the route. The API client (api.ts)
// answers a GET of the same path from the reply under way, each asker reading its own copy,
// until the first view has its data (endEarly); from then on every call asks the node afresh.
// Nothing is sent without the page-readable session cookie (nobody is signed in, so the sign-in
// form comes first). The requests are the ones the API client would send itself: the same
// headers, the page's own origin and cookies; what a reply means stays the asker's to judge.
import { readCookie } from './cookies';

/** What every route needs, then what the overview shows, in the order sent. */
export const sessionPaths = ['/api/v1/auth/me', '/api/v1/policy'];
export const overviewPaths = ['/api/v1/health', '/readyz', '/api/v1/telemetry/live'];
export const shellPaths = ['/api/v1/settings'];

// A page that never opens a view drops what it did not use.
const keepAtMostMs = 10_000;

let started = new Map<string, Promise<Response>>();

/** Whether the route (the URL fragment without "#") shows the overview. */
export function isOverview(route: string): boolean {
  return ['', '/', '/overview', '/dashboard'].includes(route.replace(/[?].*$/, ''));
}

/** The paths sent first for the route in `hash` ("#/overview"), given the page's cookies. */
export function earlyPaths(hash: string, cookies: string): string[] {
  if (!readCookie(cookies, 'csrf_token')) return [];
  const view = isOverview(hash.replace(/^#/, '')) ? overviewPaths : [];
  return [...sessionPaths, ...view, ...shellPaths];
}

/** Sends the first requests for the page at `hash`; returns the paths sent. */
export function startEarly(hash: string, cookies: string): string[] {
  const paths = earlyPaths(hash, cookies);
  const csrf = readCookie(cookies, 'csrf_token') ?? '';
  const mine = new Map<string, Promise<Response>>();
  for (const path of paths) {
    const reply = fetch(path, {
      method: 'GET',
      credentials: 'same-origin',
      headers: { Accept: 'application/json', 'X-CSRF-Token': csrf },
    });
    // Whoever takes it sees the failure; one nobody takes is not an unhandled rejection.
    reply.catch(() => {});
    mine.set(path, reply);
  }
  started = mine;
  if (paths.length > 0) {
    setTimeout(() => {
      if (started === mine) endEarly();
    }, keepAtMostMs);
  }
  return paths;
}

/** Whether a reply to a GET of `path` is under way since the page opened. */
export function underWay(path: string): boolean {
  return started.has(path);
}

/** A copy of the reply under way to a plain GET of `url`, else undefined. */
export function takeEarly(url: string, init?: RequestInit): Promise<Response> | undefined {
  if ((init?.method ?? 'GET') !== 'GET' || init?.body != null) return undefined;
  return started.get(url)?.then((r) => r.clone());
}

/** From now on every call asks the node afresh. */
export function endEarly(): void {
  started = new Map();
}
