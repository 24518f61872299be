// Loading state of one view's request: the value, whether it is in flight, and its failure.
import { ref, shallowRef, type Ref, type ShallowRef } from 'vue';

export interface Load<T> {
  data: ShallowRef<T | undefined>;
  loading: Ref<boolean>;
  error: ShallowRef<unknown>;
  reload: () => Promise<void>;
}

export function useLoad<T>(fn: () => Promise<T>): Load<T> {
  const data = shallowRef<T>();
  const loading = ref(false);
  const error = shallowRef<unknown>(null);
  let seq = 0;
  async function reload() {
    const mine = ++seq;
    loading.value = true;
    try {
      const value = await fn();
      if (mine !== seq) return; // a newer request has replaced this one
      data.value = value;
      error.value = null;
    } catch (err) {
      if (mine !== seq) return;
      error.value = err;
    } finally {
      if (mine === seq) loading.value = false;
    }
  }
  return { data, loading, error, reload };
}
