// Paging of a list the node sends whole (a folder's entries, the mailboxes): one page of
// `size` items at a time, the same PagerBar as the node-paged lists. The offset is pulled back
// when the list shrinks below it, and starts over when `resetOn` changes (another folder).
import { computed, ref, watch, type Ref } from 'vue';

export function clampOffset(offset: number, total: number, size: number): number {
  if (total <= 0 || size <= 0) return 0;
  const last = Math.floor((total - 1) / size) * size;
  return Math.min(Math.max(0, offset - (offset % size)), last);
}

export function useClientPages<T>(all: Ref<T[]>, size: number, resetOn?: () => unknown) {
  const offset = ref(0);
  const total = computed(() => all.value.length);
  watch(total, (n) => (offset.value = clampOffset(offset.value, n, size)));
  if (resetOn) watch(resetOn, () => (offset.value = 0));
  const page = computed(() => all.value.slice(offset.value, offset.value + size));
  return { offset, total, page, size };
}
