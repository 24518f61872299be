import { describe, expect, it, vi } from 'vitest';
import { nextTick } from 'vue';
import { ApiError } from './api';
import { successShownMs, useOutcome } from './useOutcome';

describe('useOutcome.failOn', () => {
  it('says a gone item once and reads the list again; any other failure is shown as sent', async () => {
    const cases = [
      { err: new ApiError(404, 'NOT_FOUND', 'cron job not found'), gone: true, failure: 'nightly no longer exists; the list is shown as it is now.' },
      { err: new ApiError(404, '', 'not found'), gone: false, failure: 'not found' },
      { err: new ApiError(409, 'CONFLICT', 'job is running'), gone: false, failure: 'job is running' },
      { err: new ApiError(500, 'INTERNAL_ERROR', 'a database error occurred'), gone: false, failure: 'a database error occurred' },
    ];
    for (const c of cases) {
      const o = useOutcome();
      o.say('earlier success');
      let reloads = 0;
      const gone = await o.failOn('nightly', c.err, async () => void reloads++);
      expect([gone, o.failure.value, o.message.value, reloads], c.err.message).toEqual([c.gone, c.failure, '', c.gone ? 1 : 0]);
    }
  });

  it('takes the caller’s judgement, and keeps the node’s words for an item still listed', async () => {
    const o = useOutcome();
    let reloads = 0;
    const reload = async () => void reloads++;
    let gone = await o.failOn('bob', new ApiError(500, 'INTERNAL_ERROR', 'ftp user not found'), reload, { gone: true });
    expect([gone, o.failure.value, reloads]).toEqual([true, 'bob no longer exists; the list is shown as it is now.', 1]);

    gone = await o.failOn('web', new ApiError(404, 'NOT_FOUND', 'stack yaml not found'), reload, { listed: () => true });
    expect([gone, o.failure.value, reloads]).toEqual([false, 'stack yaml not found', 2]);
  });
});

describe('useOutcome success line', () => {
  it('clears by itself, counted from the latest success; a failure stays', async () => {
    vi.useFakeTimers();
    try {
      const o = useOutcome();
      o.say('first');
      await nextTick();
      vi.advanceTimersByTime(successShownMs - 1000);
      o.message.value = 'second';
      await nextTick();
      vi.advanceTimersByTime(successShownMs - 1000);
      expect(o.message.value).toBe('second');
      vi.advanceTimersByTime(1000);
      expect(o.message.value).toBe('');
      o.fail(new ApiError(409, 'CONFLICT', 'job is running'));
      await nextTick();
      vi.advanceTimersByTime(2 * successShownMs);
      expect(o.failure.value).toBe('job is running');
    } finally {
      vi.useRealTimers();
    }
  });
});
