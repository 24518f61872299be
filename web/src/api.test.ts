import { describe, expect, it, vi } from 'vitest';
import { ApiError, SSEParser, buildURL, createApi, readCookie, type StreamEvent } from './api';

interface Call {
  url: string;
  init: RequestInit;
}

function reply(status: number, body: string, headers: Record<string, string> = {}): Response {
  return new Response(body, { status, headers });
}

function fakeApi(responses: Array<Response | (() => Response)>, cookies: Record<string, string> = {}) {
  const calls: Call[] = [];
  const onUnauthorized = vi.fn();
  const api = createApi({
    fetch: async (url, init) => {
      calls.push({ url, init });
      const next = responses.shift();
      if (!next) throw new Error('unexpected request ' + url);
      return typeof next === 'function' ? next() : next;
    },
    getCookie: (name) => cookies[name],
    onUnauthorized,
  });
  return { api, calls, onUnauthorized };
}

async function failure(p: Promise<unknown>): Promise<ApiError> {
  try {
    await p;
  } catch (err) {
    if (err instanceof ApiError) return err;
    throw err;
  }
  throw new Error('the call succeeded');
}

function header(call: Call, name: string): string | null {
  return new Headers(call.init.headers).get(name);
}

describe('envelope', () => {
  it('unwraps a success to its data member and keeps same-origin credentials', async () => {
    const { api, calls } = fakeApi([reply(200, '{"data":{"items":[1,2],"total":2}}\n')]);
    await expect(api.get('/api/v1/users')).resolves.toEqual({ items: [1, 2], total: 2 });
    expect(calls[0].init.credentials).toBe('same-origin');
    expect(calls[0].init.method).toBe('GET');
    expect(calls[0].init.body).toBeUndefined();
  });

  it('turns an error envelope into an ApiError with the server message and code', async () => {
    const { api } = fakeApi([
      reply(409, '{"error":{"code":"CONFLICT","message":"cannot delete your own account"}}\n'),
    ]);
    const err = await failure(api.del('/api/v1/users/abc'));
    expect(err).toBeInstanceOf(ApiError);
    expect(err.status).toBe(409);
    expect(err.code).toBe('CONFLICT');
    expect(err.message).toBe('cannot delete your own account');
    expect(err.notOffered).toBe(false);
  });

  it('tells a route the node lacks (plain-text 404) from a record that is missing', async () => {
    const { api } = fakeApi([
      reply(404, '404 page not found\n', { 'Content-Type': 'text/plain' }),
      reply(404, '{"error":{"code":"NOT_FOUND","message":"user not found"}}'),
    ]);
    const missingRoute = await failure(api.get('/api/v1/email/accounts'));
    expect(missingRoute.notOffered).toBe(true);
    expect(missingRoute.message).toBe('404 page not found');
    const missingRecord = await failure(api.get('/api/v1/users/x'));
    expect(missingRecord.notOffered).toBe(false);
    expect(missingRecord.message).toBe('user not found');
  });

  it('returns the empty success and bare JSON replies as they are', async () => {
    const { api } = fakeApi([reply(200, '{}\n'), reply(200, '{"status":"alive"}')]);
    await expect(api.post('/api/v1/auth/logout')).resolves.toBeUndefined();
    await expect(api.get('/healthz')).resolves.toEqual({ status: 'alive' });
  });

  it('gives status and data of a refusal that still carries a document (readiness 503)', async () => {
    const { api } = fakeApi([
      reply(503, '{"data":{"status":"not_ready","checks":{"database":{"status":"error"}}}}'),
    ]);
    const r = await api.raw('GET', '/readyz');
    expect(r.ok).toBe(false);
    expect(r.status).toBe(503);
    expect(r.data).toEqual({ status: 'not_ready', checks: { database: { status: 'error' } } });
  });

  it('builds query strings without empty values', () => {
    expect(buildURL('/api/v1/audit', { q: 'a b', result: '', limit: 50, offset: 0, x: undefined })).toBe(
      '/api/v1/audit?q=a+b&limit=50&offset=0',
    );
    expect(buildURL('/api/v1/x')).toBe('/api/v1/x');
  });
});

describe('headers', () => {
  it('sends the csrf cookie as X-CSRF-Token on mutations, with a JSON body', async () => {
    const { api, calls } = fakeApi(
      [reply(201, '{"data":{}}'), reply(200, '{"data":{}}'), reply(200, '{"data":{}}')],
      { csrf_token: 'c'.repeat(64) },
    );
    await api.post('/api/v1/users', { username: 'ann' });
    await api.put('/api/v1/settings', { site_name: 'x' });
    await api.del('/api/v1/users/1');
    for (const call of calls) {
      expect(header(call, 'X-CSRF-Token')).toBe('c'.repeat(64));
      expect(header(call, 'Authorization')).toBeNull();
    }
    expect(header(calls[0], 'Content-Type')).toBe('application/json');
    expect(calls[0].init.body).toBe('{"username":"ann"}');
    expect(calls[2].init.method).toBe('DELETE');
  });

  it('sends no csrf header without the cookie, and raw stack files as text', async () => {
    const { api, calls } = fakeApi([reply(200, '{"data":{}}'), reply(200, '{"data":{}}')]);
    await api.post('/api/v1/settings/password', { old_password: 'a', new_password: 'b' });
    await api.postText('/api/v1/stacks/deploy', 'name: web\n');
    expect(header(calls[0], 'X-CSRF-Token')).toBeNull();
    expect(header(calls[1], 'Content-Type')).toMatch(/^text\/plain/);
    expect(calls[1].init.body).toBe('name: web\n');
    expect(header(calls[1], 'Authorization')).toBeNull();
  });

  it('gives an empty JSON object to body-less mutations on JSON routes', async () => {
    const { api, calls } = fakeApi([reply(200, '{"data":{"status":"logged out"}}')]);
    await api.post('/api/v1/auth/logout');
    expect(calls[0].init.body).toBe('{}');
    expect(header(calls[0], 'Content-Type')).toBe('application/json');
  });

  it('reads the csrf cookie among others', () => {
    expect(readCookie('a=1; csrf_token=abc%3D; b=2', 'csrf_token')).toBe('abc=');
    expect(readCookie('xcsrf_token=1', 'csrf_token')).toBeUndefined();
    expect(readCookie('', 'csrf_token')).toBeUndefined();
  });
});

describe('401', () => {
  it('hands the page to the login view and still fails the call', async () => {
    const { api, onUnauthorized } = fakeApi([
      reply(401, '{"error":{"code":"UNAUTHORIZED","message":"session expired"}}'),
    ]);
    const err = await failure(api.get('/api/v1/auth/me'));
    expect(err.status).toBe(401);
    expect(err.message).toBe('session expired');
    expect(onUnauthorized).toHaveBeenCalledTimes(1);
  });

  it('leaves a refused login on the login form', async () => {
    const { api, onUnauthorized } = fakeApi([
      reply(401, '{"error":{"code":"UNAUTHORIZED","message":"invalid credentials"}}'),
    ]);
    const err = await failure(
      api.post('/api/v1/auth/login', { username: 'a', password: 'b' }, { noAuthRedirect: true }),
    );
    expect(err.message).toBe('invalid credentials');
    expect(onUnauthorized).not.toHaveBeenCalled();
  });

  it('does not treat 403 as an ended session', async () => {
    const { api, onUnauthorized } = fakeApi([
      reply(403, '{"error":{"code":"FORBIDDEN","message":"insufficient privileges"}}'),
    ]);
    const err = await failure(api.get('/api/v1/users'));
    expect(err.forbidden).toBe(true);
    expect(onUnauthorized).not.toHaveBeenCalled();
  });
});

describe('SSEParser', () => {
  function parse(chunks: string[]): StreamEvent[] {
    const out: StreamEvent[] = [];
    const p = new SSEParser((ev) => out.push(ev));
    for (const c of chunks) p.feed(c);
    p.end();
    return out;
  }

  it('reads events across any chunking', () => {
    const text = 'event: snapshot\ndata: {"cpu":1}\n\nevent: log\ndata: line one\n\n';
    const whole = parse([text]);
    expect(whole).toEqual([
      { event: 'snapshot', data: '{"cpu":1}', id: '' },
      { event: 'log', data: 'line one', id: '' },
    ]);
    const byChar = parse(text.split(''));
    expect(byChar).toEqual(whole);
  });

  it('joins data lines, accepts CRLF and CR, skips comments and defaults the event name', () => {
    const out = parse([': keep-alive\r\n', 'data: a\r\ndata:b\r', '\n\r', 'id: 7\ndata: c\n\n']);
    expect(out).toEqual([
      { event: 'message', data: 'a\nb', id: '' },
      { event: 'message', data: 'c', id: '7' },
    ]);
  });

  it('drops an event without data and a last event without its blank line', () => {
    expect(parse(['event: ping\n\n', 'data: partial\n'])).toEqual([]);
    expect(parse(['data:\n\n'])).toEqual([{ event: 'message', data: '', id: '' }]);
  });
});

describe('stream', () => {
  function body(parts: string[]): ReadableStream<Uint8Array> {
    const enc = new TextEncoder();
    return new ReadableStream({
      start(c) {
        for (const p of parts) c.enqueue(enc.encode(p));
        c.close();
      },
    });
  }

  function streamApi(responses: Array<() => Response>) {
    const timers: Array<() => void> = [];
    const calls: Call[] = [];
    const onUnauthorized = vi.fn();
    const api = createApi({
      fetch: async (url, init) => {
        calls.push({ url, init });
        const next = responses.shift();
        if (!next) return new Promise<Response>(() => {}); // stays pending: an idle stream
        return next();
      },
      getCookie: () => undefined,
      onUnauthorized,
      setTimeout: (fn) => timers.push(fn),
      clearTimeout: () => {},
    });
    return { api, timers, calls, onUnauthorized };
  }

  const flush = () => new Promise((r) => setTimeout(r, 0));

  it('delivers events, opens the stream again after the server ends it, stops on close', async () => {
    const { api, timers, calls } = streamApi([
      () => new Response(body(['event: snapshot\nda', 'ta: 1\n\n']), { status: 200 }),
      () => new Response(body(['event: snapshot\ndata: 2\n\n']), { status: 200 }),
    ]);
    const events: string[] = [];
    const h = api.stream('/api/v1/telemetry/stream', { onEvent: (e) => events.push(e.data) });
    await flush();
    await flush();
    expect(events).toEqual(['1']);
    expect(calls[0].init.credentials).toBe('same-origin');
    expect(new Headers(calls[0].init.headers).get('Accept')).toBe('text/event-stream');
    expect(timers).toHaveLength(1);
    timers.shift()!();
    await flush();
    await flush();
    expect(events).toEqual(['1', '2']);
    h.close();
    timers.shift()?.();
    await flush();
    expect(calls).toHaveLength(2);
  });

  it('ends for good on 401 and on a route the node lacks', async () => {
    const a = streamApi([() => new Response('{"error":{"code":"UNAUTHORIZED","message":"x"}}', { status: 401 })]);
    const errs: unknown[] = [];
    a.api.stream('/api/v1/services/1/logs', { onEvent: () => {}, onError: (e) => errs.push(e) });
    await flush();
    await flush();
    expect(a.onUnauthorized).toHaveBeenCalledTimes(1);
    expect(a.timers).toHaveLength(0);

    const b = streamApi([() => new Response('404 page not found\n', { status: 404 })]);
    b.api.stream('/api/v1/telemetry/stream', { onEvent: () => {}, onError: (e) => errs.push(e) });
    await flush();
    await flush();
    expect(b.timers).toHaveLength(0);
    expect((errs[1] as ApiError).notOffered).toBe(true);
  });
});

describe('a node that gives no reply', () => {
  it('is reported as unreachable, and any reply as reachable again; a cancelled request is neither', async () => {
    const heard: boolean[] = [];
    const outcomes: Array<() => Promise<Response>> = [
      async () => {
        throw new TypeError('Failed to fetch');
      },
      async () => reply(404, '{"error":{"code":"NOT_FOUND","message":"cron job not found"}}'),
      async () => {
        throw new DOMException('The operation was aborted.', 'AbortError');
      },
    ];
    const api = createApi({
      fetch: () => outcomes.shift()!(),
      getCookie: () => undefined,
      onUnauthorized: () => {},
      onReachable: (r) => heard.push(r),
    });
    const gone = await failure(api.get('/api/v1/cron'));
    expect(gone.unreachable).toBe(true);
    expect(gone.message).not.toContain('Failed to fetch');
    expect(gone.message).toContain('cannot be reached');
    const missing = await failure(api.get('/api/v1/cron/x'));
    expect(missing.unreachable).toBe(false);
    await expect(api.get('/api/v1/cron')).rejects.toThrow('aborted');
    expect(heard).toEqual([false, true]);
  });

  it('says a change it could not send was not made, where a read is tried again by the page', async () => {
    const api = createApi({
      fetch: async () => {
        throw new TypeError('Failed to fetch');
      },
      getCookie: () => undefined,
      onUnauthorized: () => {},
    });
    const read = await failure(api.get('/api/v1/files/list'));
    expect(read.message).toContain('The page tries again by itself.');
    for (const change of [api.post('/api/v1/files/mkdir', { path: '/a' }), api.put('/api/v1/cron/x', {}), api.del('/api/v1/cron/x')]) {
      const err = await failure(change);
      expect(err.unreachable).toBe(true);
      expect(err.message).toContain('this change was not made');
      expect(err.message).not.toContain('tries again by itself');
    }
  });
});
