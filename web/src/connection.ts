// Whether the node answers. A request that gets no reply at all marks it unreachable; from then
// on the page asks /healthz again with a growing pause (1 s, 2 s, 4 s … at most 30 s) until it
// answers. Each recovery raises `recoveries`, which the loads that failed for want of a reply
// watch to read their data again by themselves.
import { reactive } from 'vue';
import { setReachableHandler } from './api';

export const connection = reactive({
  reachable: true,
  /** Seconds until the next attempt while unreachable. */
  retryIn: 0,
  recoveries: 0,
});

export const firstDelayMs = 1000;
export const maxDelayMs = 30_000;

/** The pause before attempt number `attempt` (0 based). */
export function backoffMs(attempt: number): number {
  return Math.min(maxDelayMs, firstDelayMs * 2 ** Math.max(0, attempt));
}

let attempt = 0;
let timer: ReturnType<typeof setTimeout> | undefined;
let tick: ReturnType<typeof setInterval> | undefined;

function stopProbing() {
  if (timer !== undefined) clearTimeout(timer);
  if (tick !== undefined) clearInterval(tick);
  timer = tick = undefined;
}

function scheduleProbe() {
  if (timer !== undefined) return;
  const delay = backoffMs(attempt++);
  connection.retryIn = Math.ceil(delay / 1000);
  if (tick === undefined) tick = setInterval(() => (connection.retryIn = Math.max(0, connection.retryIn - 1)), 1000);
  timer = setTimeout(async () => {
    timer = undefined;
    try {
      const res = await fetch('/healthz', { cache: 'no-store' });
      // Any answer means the node is there again (a 503 while it starts still counts).
      void res.body?.cancel();
      markReachable(true);
    } catch {
      scheduleProbe();
    }
  }, delay);
}

export function markReachable(reachable: boolean): void {
  if (reachable) {
    if (connection.reachable) return;
    stopProbing();
    attempt = 0;
    connection.reachable = true;
    connection.retryIn = 0;
    connection.recoveries++;
    return;
  }
  connection.reachable = false;
  scheduleProbe();
}

setReachableHandler(markReachable);
