import { describe, expect, it } from 'vitest';
import { ReplyMismatch, createApi } from './api';
import LoadState from './components/LoadState.vue';
import { mount, textOf } from './testing/mount';
import { ShapeError, arrayOf, bool, listOrNull, nullable, num, object, oneOf, optional, recordOf, str } from './shape';

interface Job {
  id: string;
  runs: number;
  active: boolean;
  last: string | null;
  note?: string;
  state: 'on' | 'off';
}

const job = object<Job>({
  id: str,
  runs: num,
  active: bool,
  last: nullable(str),
  note: optional(str),
  state: oneOf('on', 'off'),
});
const page = object<{ items: Job[]; total: number }>({ items: arrayOf(job), total: num });

const good: Job = { id: 'a', runs: 2, active: true, last: null, state: 'on' };

function where(fn: () => unknown): string {
  try {
    fn();
  } catch (err) {
    if (err instanceof ShapeError) return err.message;
    throw err;
  }
  return 'matched';
}

describe('shape checks', () => {
  it('passes a matching value through unchanged, extra fields included', () => {
    const value = { items: [good, { ...good, id: 'b', note: 'x', extra: [1] }], total: 2 };
    expect(page(value)).toBe(value);
  });

  it.each([
    ['a field of the wrong type', { items: [good, { ...good, runs: '2' }], total: 2 }, 'items[1].runs: expected a number, got a string'],
    ['a missing field', { items: [{ ...good, id: undefined }], total: 1 }, 'items[0].id: expected a string, got undefined'],
    ['null where null is not allowed', { items: [{ ...good, active: null }], total: 1 }, 'items[0].active: expected true or false, got null'],
    ['a word outside the set', { items: [{ ...good, state: 'maybe' }], total: 1 }, 'items[0].state: expected "on" or "off", got a string'],
    ['an object where a list belongs', { items: {}, total: 0 }, 'items: expected a list, got an object'],
    ['a list where the reply object belongs', [], 'reply: expected an object, got a list'],
    ['no data at all', undefined, 'reply: expected an object, got undefined'],
    ['a number that is not finite', { items: [], total: Number.NaN }, 'total: expected a number, got a number'],
  ])('names where %s differs', (_what, value, message) => {
    expect(where(() => page(value))).toBe(message);
  });

  it('reads a null list as empty and checks a map value by value', () => {
    expect(listOrNull(job)(null)).toEqual([]);
    expect(where(() => listOrNull(job)([{}]))).toBe('[0].id: expected a string, got undefined');
    expect(where(() => recordOf(num)({ a: 1, b: 'x' }))).toBe('b: expected a number, got a string');
  });
});

describe('checked calls', () => {
  const apiReplying = (body: string) =>
    createApi({
      fetch: async () => new Response(body, { status: 200 }),
      getCookie: () => undefined,
      onUnauthorized: () => {},
    });

  it('hands on the data of a reply that matches', async () => {
    const api = apiReplying(JSON.stringify({ data: good }));
    await expect(api.get('/api/v1/cron/a', undefined, { shape: job })).resolves.toEqual(good);
  });

  it('turns a reply of another form into a ReplyMismatch naming the call and the place', async () => {
    const api = apiReplying(JSON.stringify({ data: { ...good, runs: null } }));
    const err = await api.get('/api/v1/cron/a', undefined, { shape: job }).catch((e: unknown) => e);
    expect(err).toBeInstanceOf(ReplyMismatch);
    expect((err as ReplyMismatch).call).toBe('GET /api/v1/cron/a');
    expect((err as ReplyMismatch).detail).toBe('runs: expected a number, got null');
  });
});

describe('the view of a reply of another form', () => {
  it('says the reply was not understood, where it differs, and offers to try again', () => {
    const error = new ReplyMismatch('GET /api/v1/cron', 'runs: expected a number, got null');
    const view = mount(LoadState, { loading: false, error, area: 'cron jobs' });
    const [box] = view.findAll('div');
    expect(box.props.role).toBe('alert');
    expect(textOf(box)).toContain("The node's reply about cron jobs was not understood.");
    expect(textOf(box)).toContain('GET /api/v1/cron does not have the expected form (runs: expected a number, got null)');
    expect(view.findAll('button').map(textOf)).toEqual(['Try again']);
    view.unmount();
  });
});
