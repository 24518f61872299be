import { afterEach, describe, expect, it, vi } from 'vitest';
import { api } from './api';
import { earlyPaths, endEarly, overviewPaths, sessionPaths, shellPaths, startEarly } from './early';
import { checkSession, session } from './session';

const signedIn = 'theme=dark; csrf_token=t0k';

describe('earlyPaths', () => {
  const cases: Array<[string, string, string, string[]]> = [
    ['nobody signed in: the sign-in form comes first', '#/overview', 'theme=dark', []],
    ['the overview by name', '#/overview', signedIn, [...sessionPaths, ...overviewPaths, ...shellPaths]],
    ['the overview as the bare page', '', signedIn, [...sessionPaths, ...overviewPaths, ...shellPaths]],
    ['the overview by its alias, with a query', '#/dashboard?denied=users', signedIn, [...sessionPaths, ...overviewPaths, ...shellPaths]],
    ['another view: only what every route needs', '#/users', signedIn, [...sessionPaths, ...shellPaths]],
    ['a path that only starts like the overview', '#/overviews', signedIn, [...sessionPaths, ...shellPaths]],
  ];
  it.each(cases)('%s', (_, hash, cookies, want) => {
    expect(earlyPaths(hash, cookies)).toEqual(want);
  });
});

// A node whose every GET answers its path back in the envelope; the requests are recorded.
function fakeNode() {
  const sent: Array<{ path: string; method: string; csrf: string | null }> = [];
  const fetch = vi.fn(async (path: string, init: RequestInit = {}) => {
    sent.push({ path, method: init.method ?? 'GET', csrf: new Headers(init.headers).get('X-CSRF-Token') });
    const data =
      path === '/api/v1/auth/me'
        ? { user_id: 'u1', username: 'ada', role: 'admin' }
        : path === '/api/v1/policy'
          ? { viewer: { user_id: 'u1', username: 'ada', role: 'admin', permissions: { view_system: true, manage_users: false } }, surfaces: [], resources: {}, capabilities: {} }
          : { path };
    return new Response(JSON.stringify({ data }), { status: 200, headers: { 'Content-Type': 'application/json' } });
  });
  vi.stubGlobal('fetch', fetch);
  return sent;
}

afterEach(() => {
  endEarly();
  vi.unstubAllGlobals();
});

describe('startEarly', () => {
  it('answers each GET of a path sent early from that one reply, every asker reading its own copy', async () => {
    const sent = fakeNode();
    expect(startEarly('#/overview', signedIn)).toHaveLength(6);
    expect(sent.map((s) => s.path)).toEqual([...sessionPaths, ...overviewPaths, ...shellPaths]);
    expect(sent.every((s) => s.method === 'GET' && s.csrf === 't0k')).toBe(true);

    const [a, b] = await Promise.all([api.get('/api/v1/health'), api.get('/api/v1/health')]);
    expect(a).toEqual({ path: '/api/v1/health' });
    expect(b).toEqual(a);
    expect(sent).toHaveLength(6);

    // Another method or another path goes to the node.
    await api.post('/api/v1/health');
    await api.get('/api/v1/events');
    expect(sent.slice(6).map((s) => `${s.method} ${s.path}`)).toEqual(['POST /api/v1/health', 'GET /api/v1/events']);

    // Once the first view has its data, the same GET asks afresh.
    endEarly();
    await api.get('/api/v1/health');
    expect(sent.slice(8).map((s) => s.path)).toEqual(['/api/v1/health']);
  });

  it('lets the session check take who is signed in and the permissions together', async () => {
    const sent = fakeNode();
    startEarly('#/users', signedIn);
    expect(await checkSession()).toBe(true);
    expect(session.user?.username).toBe('ada');
    expect([...(session.permissions ?? [])]).toEqual(['view_system']);
    expect(sent.map((s) => s.path)).toEqual([...sessionPaths, ...shellPaths]);
  });

  it('sends nothing for a page nobody is signed in to', async () => {
    const sent = fakeNode();
    expect(startEarly('#/overview', '')).toEqual([]);
    await api.get('/api/v1/auth/me');
    expect(sent.map((s) => s.path)).toEqual(['/api/v1/auth/me']);
  });
});
