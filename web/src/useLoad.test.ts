import { afterEach, describe, expect, it, vi } from 'vitest';
import { defineComponent, h, onMounted } from 'vue';
import AreaSection from './components/AreaSection.vue';
import { mount, textOf } from './testing/mount';
import { useLoad, whenLoadsIdle, type Load } from './useLoad';

interface Pending<T> {
  signal: AbortSignal;
  resolve: (v: T) => void;
  reject: (e: unknown) => void;
}

// A view whose one request stays open until the test settles it.
function pendingView() {
  const calls: Pending<string>[] = [];
  let load!: Load<string>;
  const View = defineComponent({
    setup() {
      load = useLoad(
        (signal) =>
          new Promise<string>((resolve, reject) => calls.push({ signal, resolve, reject })),
      );
      onMounted(() => void load.reload());
      return () => h('div', load.data.value ?? '');
    },
  });
  return { View, calls, state: () => load };
}

const settle = () => new Promise((r) => setTimeout(r, 0));

describe('useLoad', () => {
  it.each([
    ['a reply', (p: Pending<string>) => p.resolve('late reply')],
    ['a failure', (p: Pending<string>) => p.reject(new Error('late failure'))],
  ])('aborts the request of an unmounted view and ignores %s that still arrives', async (_, end) => {
    const { View, calls, state } = pendingView();
    const view = mount(View);
    expect(calls).toHaveLength(1);
    expect(calls[0].signal.aborted).toBe(false);
    view.unmount();
    expect(calls[0].signal.aborted).toBe(true);
    end(calls[0]);
    await settle();
    expect(state().data.value).toBeUndefined();
    expect(state().error.value).toBeNull();
    // A reload after the view is gone starts nothing.
    await state().reload();
    expect(calls).toHaveLength(1);
  });

  it('aborts a request that a newer reload replaces and keeps only the newer result', async () => {
    const { View, calls, state } = pendingView();
    const view = mount(View);
    void state().reload();
    expect(calls).toHaveLength(2);
    expect(calls[0].signal.aborted).toBe(true);
    calls[1].resolve('newer');
    calls[0].resolve('older');
    await settle();
    expect(state().data.value).toBe('newer');
    expect(state().loading.value).toBe(false);
    view.unmount();
    expect(calls[1].signal.aborted).toBe(false); // finished requests are left alone
  });
});

describe('area section', () => {
  afterEach(() => {
    vi.unstubAllGlobals();
    vi.useRealTimers();
  });

  it('cancels its read and its live stream when it goes away, and does not reconnect', async () => {
    vi.useFakeTimers();
    const seen: { url: string; signal: AbortSignal }[] = [];
    vi.stubGlobal('fetch', (url: string, init: RequestInit) => {
      const signal = init.signal!;
      seen.push({ url, signal });
      if (url.endsWith('/stream')) {
        // A stream that stays open until its request is aborted.
        const body = new ReadableStream({
          start(c) {
            signal.addEventListener('abort', () => c.error(new DOMException('aborted', 'AbortError')));
          },
        });
        return Promise.resolve(new Response(body, { status: 200 }));
      }
      return Promise.resolve(new Response('{"data":{"cpu":1}}', { status: 200 }));
    });
    const source = { label: 'Live', path: '/api/v1/t/live', stream: '/api/v1/t/stream', area: 't' };
    const view = mount(AreaSection, { source });
    await vi.runAllTimersAsync();
    expect(seen.map((s) => s.url)).toEqual(['/api/v1/t/live']);

    const follow = view.findAll('button').find((b) => textOf(b).includes('Follow live'));
    expect(follow, 'no "Follow live" button').toBeDefined();
    (follow!.props.onClick as () => void)();
    await vi.advanceTimersByTimeAsync(10);
    expect(seen.map((s) => s.url)).toEqual(['/api/v1/t/live', '/api/v1/t/stream']);

    view.unmount();
    expect(seen[1].signal.aborted).toBe(true);
    await vi.advanceTimersByTimeAsync(60_000);
    expect(seen).toHaveLength(2);
  });
});

describe('whenLoadsIdle', () => {
  it('waits for the loads in flight, also one that failed, and not for good', async () => {
    let idle = false;
    const a = useLoad(() => new Promise<string>((r) => setTimeout(() => r('a'), 20)));
    const b = useLoad(() => new Promise<string>((_, reject) => setTimeout(() => reject(new Error('no')), 40)));
    void a.reload();
    void b.reload();
    const waited = whenLoadsIdle().then(() => (idle = true));
    await new Promise((r) => setTimeout(r, 30));
    expect(idle).toBe(false);
    await waited;
    expect(b.error.value).toBeInstanceOf(Error);

    // A load that never ends holds the waiter back only until its limit.
    const stuck = useLoad(() => new Promise<string>(() => {}));
    void stuck.reload();
    const t0 = Date.now();
    await whenLoadsIdle(50);
    expect(Date.now() - t0).toBeGreaterThanOrEqual(45);
  });
});
