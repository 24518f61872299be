// The one client of the node's JSON API. Every call goes to the page's own origin with the
// browser's cookies; the session cookie is HttpOnly and never read here. Mutations (and any call
// made while a "csrf_token" cookie exists) carry that cookie's value in "X-CSRF-Token". Replies
// use the envelope {data} / {error: {code, message}}: a success is unwrapped to its data, a
// failure becomes an ApiError with the server's message, and a 401 hands the page to the login
// view. A call given a reply shape (shape.ts) checks the data before handing it on; a reply of
// another form becomes a ReplyMismatch. Live streams are server-sent events read from a fetch
// body stream.

import { readCookie } from './cookies';
import { takeEarly } from './early';
import { ShapeError, isRecord, type Shape } from './shape';

export { readCookie };

export type Query = Record<string, string | number | boolean | null | undefined>;

export class ApiError extends Error {
  readonly status: number;
  /** The envelope's error code; empty when the reply was not an envelope (a router 404). */
  readonly code: string;

  /** Seconds the node asks the client to wait before it tries again (its Retry-After), or 0. */
  readonly retryAfter: number;

  constructor(status: number, code: string, message: string, retryAfter = 0) {
    super(message);
    this.name = 'ApiError';
    this.status = status;
    this.code = code;
    this.retryAfter = retryAfter;
  }

  /** True when the node has no such route: the area is not built into or enabled on it. */
  get notOffered(): boolean {
    return (this.status === 404 || this.status === 405) && this.code === '';
  }

  /**
   * True when the node answers that the record asked for does not exist (an envelope 404): it
   * went meanwhile, from another tab or another user.
   */
  get gone(): boolean {
    return this.status === 404 && this.code !== '';
  }

  get forbidden(): boolean {
    return this.status === 403;
  }

  /** True when no reply came at all: the node is stopped or the network is down. */
  get unreachable(): boolean {
    return this.code === UNREACHABLE;
  }
}

export const UNREACHABLE = 'UNREACHABLE';
export const unreachableMessage =
  'The node cannot be reached: it may be stopped or restarting, or the network is down. The page tries again by itself.';
/**
 * The same for a change: the page reads its lists again by itself, but a change is never sent
 * again unasked (it might be made twice), so it is said plainly that it was not made.
 */
export const unreachableChangeMessage =
  'The node cannot be reached, so this change was not made: it may be stopped or restarting, or the network is down. Try it again once the node answers.';
const readMethods = new Set(['GET', 'HEAD']);

/** A failed fetch that was not cancelled: no reply came. */
function noReply(err: unknown): boolean {
  return !(err instanceof DOMException && err.name === 'AbortError') && !(err instanceof ApiError);
}

/** A success whose data does not have the form the page expects (a node of another version). */
export class ReplyMismatch extends Error {
  /** "GET /api/v1/cron". */
  readonly call: string;
  /** Where the data differs and how ("items[0].name: expected a string, got null"). */
  readonly detail: string;

  constructor(call: string, detail: string) {
    super(`The reply to ${call} does not have the expected form (${detail}).`);
    this.name = 'ReplyMismatch';
    this.call = call;
    this.detail = detail;
  }
}

/**
 * Checks data against a shape; a value of another form becomes a ReplyMismatch naming `call`
 * ("GET /api/v1/cron"). For replies read outside `request` (streams, uploads, the readiness report).
 */
export function checkReply<T>(call: string, shape: Shape<T>, data: unknown): T {
  try {
    return shape(data);
  } catch (err) {
    if (err instanceof ShapeError) throw new ReplyMismatch(call, err.message);
    throw err;
  }
}

export interface RequestOptions {
  query?: Query;
  /** A JSON body; sent with a JSON "Content-Type". */
  json?: unknown;
  /** A raw text body (stack files); sent as plain text. */
  text?: string;
  /** Set for calls whose 401 means something else than an ended session (the login form). */
  noAuthRedirect?: boolean;
  signal?: AbortSignal;
}

/** Options of a call whose reply data is checked against a shape first. */
export interface CheckedOptions<T> extends RequestOptions {
  shape?: Shape<T>;
}

/** A reply read whole, for callers that need the status as well as the envelope (readiness). */
export interface RawReply<T> {
  status: number;
  ok: boolean;
  data?: T;
  error?: { code: string; message: string };
  /** The reply's Retry-After in seconds; 0 when it has none (or names a date). */
  retryAfter?: number;
}

export interface StreamEvent {
  event: string;
  data: string;
  id: string;
}

export interface StreamHandlers {
  onEvent: (ev: StreamEvent) => void;
  onOpen?: () => void;
  onError?: (err: unknown) => void;
}

export interface StreamHandle {
  close(): void;
}

export interface ApiDeps {
  fetch: (input: string, init: RequestInit) => Promise<Response>;
  /** Reads a cookie the page can see (only "csrf_token" is asked for). */
  getCookie: (name: string) => string | undefined;
  onUnauthorized: () => void;
  /** Hears whether the node answered: false when a request got no reply, true on any reply. */
  onReachable?: (reachable: boolean) => void;
  /** Delay before a live stream that ended is opened again. */
  reconnectDelayMs?: number;
  setTimeout?: (fn: () => void, ms: number) => unknown;
  clearTimeout?: (handle: unknown) => void;
}

const MUTATING = new Set(['POST', 'PUT', 'DELETE', 'PATCH']);

export function buildURL(path: string, query?: Query): string {
  if (!query) return path;
  const params = new URLSearchParams();
  for (const [key, value] of Object.entries(query)) {
    if (value === undefined || value === null || value === '') continue;
    params.append(key, String(value));
  }
  const qs = params.toString();
  return qs ? `${path}${path.includes('?') ? '&' : '?'}${qs}` : path;
}


function parseBody(text: string): unknown {
  if (text.trim() === '') return undefined;
  try {
    return JSON.parse(text);
  } catch {
    return undefined;
  }
}

function envelopeError(body: unknown): { code: string; message: string } | undefined {
  if (!isRecord(body) || !isRecord(body.error)) return undefined;
  const code = typeof body.error.code === 'string' ? body.error.code : '';
  const message = typeof body.error.message === 'string' ? body.error.message : '';
  return { code, message };
}

function fallbackMessage(status: number, text: string, statusText: string): string {
  const plain = text.trim();
  if (plain && plain.length <= 200 && !plain.startsWith('<')) return plain;
  if (statusText) return `${status} ${statusText}`;
  return `request failed with status ${status}`;
}

/**
 * Incremental parser of a server-sent event stream. Feed it decoded text in any chunking; it
 * calls back once per complete event (a blank line ends an event). Lines starting with ":" are
 * comments; several "data" lines join with line feeds; an event without "event" is "message".
 */
export class SSEParser {
  private buffer = '';
  private event = '';
  private data: string[] = [];
  private hasData = false;
  private lastId = '';

  constructor(private readonly emit: (ev: StreamEvent) => void) {}

  feed(chunk: string): void {
    this.buffer += chunk;
    for (;;) {
      const lf = this.buffer.indexOf('\n');
      const cr = this.buffer.indexOf('\r');
      let end: number;
      let next: number;
      if (cr >= 0 && (lf < 0 || cr < lf)) {
        // A lone CR at the very end may be the first half of CRLF: wait for more text.
        if (cr === this.buffer.length - 1) return;
        end = cr;
        next = this.buffer[cr + 1] === '\n' ? cr + 2 : cr + 1;
      } else if (lf >= 0) {
        end = lf;
        next = lf + 1;
      } else {
        return;
      }
      const line = this.buffer.slice(0, end);
      this.buffer = this.buffer.slice(next);
      this.line(line);
    }
  }

  /** Ends the stream: a final event without its blank line is dropped, as browsers do. */
  end(): void {
    this.buffer = '';
    this.reset();
  }

  private line(line: string): void {
    if (line === '') {
      if (this.hasData) {
        this.emit({ event: this.event || 'message', data: this.data.join('\n'), id: this.lastId });
      }
      this.reset();
      return;
    }
    if (line.startsWith(':')) return;
    const colon = line.indexOf(':');
    const field = colon < 0 ? line : line.slice(0, colon);
    let value = colon < 0 ? '' : line.slice(colon + 1);
    if (value.startsWith(' ')) value = value.slice(1);
    switch (field) {
      case 'event':
        this.event = value;
        break;
      case 'data':
        this.data.push(value);
        this.hasData = true;
        break;
      case 'id':
        if (!value.includes('\0')) this.lastId = value;
        break;
      default:
        break; // "retry" and unknown fields are ignored
    }
  }

  private reset(): void {
    this.event = '';
    this.data = [];
    this.hasData = false;
  }
}

export function createApi(deps: ApiDeps) {
  const wait = deps.setTimeout ?? ((fn: () => void, ms: number) => setTimeout(fn, ms));
  const cancelWait = deps.clearTimeout ?? ((h: unknown) => clearTimeout(h as number));

  function headersFor(method: string, opts: RequestOptions, accept: string): Headers {
    const headers = new Headers({ Accept: accept });
    if (opts.json !== undefined) headers.set('Content-Type', 'application/json');
    else if (opts.text !== undefined) headers.set('Content-Type', 'text/plain; charset=utf-8');
    else if (MUTATING.has(method)) headers.set('Content-Type', 'application/json');
    const csrf = deps.getCookie('csrf_token');
    if (csrf) headers.set('X-CSRF-Token', csrf);
    return headers;
  }

  function bodyFor(method: string, opts: RequestOptions): string | undefined {
    if (opts.json !== undefined) return JSON.stringify(opts.json);
    if (opts.text !== undefined) return opts.text;
    // Mutation routes with a JSON chain want a JSON body even when there is nothing to say.
    if (MUTATING.has(method) && method !== 'DELETE') return '{}';
    return undefined;
  }

  async function send(method: string, path: string, opts: RequestOptions): Promise<Response> {
    let res: Response;
    try {
      res = await deps.fetch(buildURL(path, opts.query), {
        method,
        credentials: 'same-origin',
        headers: headersFor(method, opts, 'application/json'),
        body: bodyFor(method, opts),
        signal: opts.signal,
      });
    } catch (err) {
      if (!noReply(err)) throw err;
      deps.onReachable?.(false);
      throw new ApiError(0, UNREACHABLE, readMethods.has(method) ? unreachableMessage : unreachableChangeMessage);
    }
    deps.onReachable?.(true);
    return res;
  }

  /** Sends a request and returns status and envelope without throwing on an error status. */
  async function raw<T = unknown>(
    method: string,
    path: string,
    opts: RequestOptions = {},
  ): Promise<RawReply<T>> {
    const res = await send(method, path, opts);
    const text = await res.text();
    const body = parseBody(text);
    if (res.status === 401 && !opts.noAuthRedirect) deps.onUnauthorized();
    if (res.ok) {
      // The envelope of a success without a value is the empty object.
      const empty = isRecord(body) && Object.keys(body).length === 0;
      const data = isRecord(body) && 'data' in body ? (body.data as T) : empty ? undefined : (body as T);
      return { status: res.status, ok: true, data };
    }
    const err = envelopeError(body);
    const retry = Number(res.headers?.get('Retry-After') ?? '');
    return {
      status: res.status,
      ok: false,
      data: isRecord(body) && 'data' in body ? (body.data as T) : undefined,
      error: err ?? { code: '', message: fallbackMessage(res.status, text, res.statusText) },
      retryAfter: Number.isInteger(retry) && retry > 0 ? retry : 0,
    };
  }

  async function request<T = unknown>(
    method: string,
    path: string,
    opts: CheckedOptions<T> = {},
  ): Promise<T> {
    const reply = await raw<T>(method, path, opts);
    if (!reply.ok) {
      const err = reply.error!;
      throw new ApiError(reply.status, err.code, err.message || `request failed (${reply.status})`, reply.retryAfter);
    }
    if (!opts.shape) return reply.data as T;
    return checkReply(`${method} ${path}`, opts.shape, reply.data);
  }

  /**
   * Follows a server-sent event stream. The stream is opened again after the server ends it (it
   * does so at least every few minutes) until close() is called; a 401 ends it for good.
   */
  function stream(path: string, handlers: StreamHandlers, query?: Query): StreamHandle {
    let closed = false;
    let controller: AbortController | undefined;
    let timer: unknown;
    const delay = deps.reconnectDelayMs ?? 3000;

    const schedule = () => {
      if (closed) return;
      timer = wait(() => {
        timer = undefined;
        void run();
      }, delay);
    };

    const run = async () => {
      if (closed) return;
      controller = new AbortController();
      const parser = new SSEParser((ev) => {
        if (!closed) handlers.onEvent(ev);
      });
      try {
        const res = await deps.fetch(buildURL(path, query), {
          method: 'GET',
          credentials: 'same-origin',
          headers: headersFor('GET', {}, 'text/event-stream'),
          signal: controller.signal,
        });
        if (res.status === 401) {
          closed = true;
          deps.onUnauthorized();
          handlers.onError?.(new ApiError(401, 'UNAUTHORIZED', 'session ended'));
          return;
        }
        if (!res.ok || !res.body) {
          const text = await res.text();
          const err = envelopeError(parseBody(text));
          throw new ApiError(
            res.status,
            err?.code ?? '',
            err?.message || fallbackMessage(res.status, text, res.statusText),
          );
        }
        deps.onReachable?.(true);
        handlers.onOpen?.();
        const reader = res.body.getReader();
        const decoder = new TextDecoder();
        for (;;) {
          const { value, done } = await reader.read();
          if (done) break;
          parser.feed(decoder.decode(value, { stream: true }));
        }
        parser.feed(decoder.decode());
        parser.end();
      } catch (err) {
        if (closed) return;
        if (noReply(err)) {
          deps.onReachable?.(false);
          err = new ApiError(0, UNREACHABLE, unreachableMessage);
        }
        handlers.onError?.(err);
        // A route the node lacks, one the role may not read, or a thing the node no longer has
        // will not start working later.
        if (err instanceof ApiError && (err.notOffered || err.forbidden || err.status === 404)) {
          closed = true;
          return;
        }
      }
      schedule();
    };

    void run();
    return {
      close() {
        closed = true;
        if (timer !== undefined) cancelWait(timer);
        controller?.abort();
      },
    };
  }

  return {
    raw,
    request,
    get: <T = unknown>(path: string, query?: Query, opts: CheckedOptions<T> = {}) =>
      request<T>('GET', path, { ...opts, query }),
    post: <T = unknown>(path: string, json?: unknown, opts: CheckedOptions<T> = {}) =>
      request<T>('POST', path, { ...opts, json }),
    put: <T = unknown>(path: string, json?: unknown, opts: CheckedOptions<T> = {}) =>
      request<T>('PUT', path, { ...opts, json }),
    del: <T = unknown>(path: string, opts: CheckedOptions<T> = {}) =>
      request<T>('DELETE', path, opts),
    postText: <T = unknown>(path: string, text: string, opts: CheckedOptions<T> = {}) =>
      request<T>('POST', path, { ...opts, text }),
    stream,
  };
}

export type Api = ReturnType<typeof createApi>;

let unauthorizedHandler: () => void = () => {};
let reachableHandler: (reachable: boolean) => void = () => {};

/** Sets who hears whether the node answers (connection.ts). */
export function setReachableHandler(fn: (reachable: boolean) => void): void {
  reachableHandler = fn;
}

/** Sets what a 401 does (the shell sends the page to the login view). */
export function setUnauthorizedHandler(fn: () => void): void {
  unauthorizedHandler = fn;
}

export const api: Api = createApi({
  // A GET the page sent at its opening is answered from that reply (early.ts).
  fetch: (input, init) => takeEarly(input, init) ?? fetch(input, init),
  getCookie: (name) => (typeof document === 'undefined' ? undefined : readCookie(document.cookie, name)),
  onUnauthorized: () => unauthorizedHandler(),
  onReachable: (reachable) => reachableHandler(reachable),
});

/** Removes the page-readable session cookie; the server clears both at logout. */
export function clearSessionCookies(): void {
  if (typeof document === 'undefined') return;
  for (const name of ['csrf_token', 'auth_token']) {
    document.cookie = `${name}=; Path=/; Max-Age=0; SameSite=Strict`;
  }
}

export function errorMessage(err: unknown): string {
  if (err instanceof ApiError) return err.message;
  if (err instanceof Error) return err.message;
  return String(err);
}
