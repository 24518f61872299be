// Loading state of one view's request: the value, whether it is in flight, and its failure.
// The request gets an AbortSignal: it is cancelled when a newer reload replaces it and when the
// view (the effect scope that called useLoad) goes away, and a cancelled request's result or
// failure is never stored. A load that failed because the node gave no reply runs again by
// itself once the node answers again.
import { getCurrentScope, onScopeDispose, ref, shallowRef, watch, type Ref, type ShallowRef } from 'vue';
import { ApiError } from './api';
import { connection } from './connection';

export interface Load<T> {
  data: ShallowRef<T | undefined>;
  loading: Ref<boolean>;
  error: ShallowRef<unknown>;
  reload: () => Promise<void>;
}

// The views' loads in flight, so work that can wait (the feature probes) asks only once the
// view on screen has its own data.
let inFlight = 0;
let idleWaiters: Array<() => void> = [];
function settleOne() {
  inFlight--;
  if (inFlight > 0) return;
  // After the view has rendered what arrived, and unless another load started meanwhile.
  setTimeout(() => {
    if (inFlight > 0) return;
    const waiting = idleWaiters;
    idleWaiters = [];
    for (const w of waiting) w();
  }, 0);
}

/**
 * Resolves once no view load is in flight (at once when none is), or after `maxWaitMs` when the
 * views keep loading, so what waits is never held back for good.
 */
export function whenLoadsIdle(maxWaitMs = 3000): Promise<void> {
  return new Promise((resolve) => {
    let done = false;
    const finish = () => {
      if (done) return;
      done = true;
      resolve();
    };
    setTimeout(finish, maxWaitMs);
    if (inFlight === 0) setTimeout(() => (inFlight === 0 ? finish() : idleWaiters.push(finish)), 0);
    else idleWaiters.push(finish);
  });
}

export function useLoad<T>(fn: (signal: AbortSignal) => Promise<T>): Load<T> {
  const data = shallowRef<T>();
  const loading = ref(false);
  const error = shallowRef<unknown>(null);
  let current: AbortController | undefined;
  let disposed = false;

  async function reload() {
    if (disposed) return;
    current?.abort();
    const mine = new AbortController();
    current = mine;
    loading.value = true;
    inFlight++;
    try {
      const value = await fn(mine.signal);
      if (mine.signal.aborted) return;
      data.value = value;
      error.value = null;
    } catch (err) {
      if (mine.signal.aborted) return;
      error.value = err;
    } finally {
      settleOne();
      if (current === mine) {
        current = undefined;
        loading.value = false;
      }
    }
  }

  if (getCurrentScope()) {
    watch(
      () => connection.recoveries,
      () => {
        if (error.value instanceof ApiError && error.value.unreachable) void reload();
      },
    );
    onScopeDispose(() => {
      disposed = true;
      current?.abort();
      current = undefined;
    });
  }
  return { data, loading, error, reload };
}
