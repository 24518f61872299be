import { describe, expect, it } from 'vitest';
import { forgetSiteName, loadSiteName, savedSiteName, siteName } from './site';

describe('siteName', () => {
  it('keeps a saved name over a read that was under way, and the newest read over older ones', async () => {
    let answer!: (n: string) => void;
    const slow = loadSiteName(() => new Promise<string>((r) => (answer = r)));
    savedSiteName('New name');
    answer('Old name');
    await slow;
    expect(siteName.value).toBe('New name');

    let first!: (n: string) => void;
    const older = loadSiteName(() => new Promise<string>((r) => (first = r)));
    await loadSiteName(async () => 'Second');
    first('First');
    await older;
    expect(siteName.value).toBe('Second');

    await loadSiteName(async () => {
      throw new Error('no reply');
    });
    expect(siteName.value).toBe('');
    savedSiteName('x');
    forgetSiteName();
    expect(siteName.value).toBe('');
  });
});
