import { describe, expect, it } from 'vitest';
import { formatSize, restoreConfirmed } from './backups';

describe('backups', () => {
  it('formats archive sizes', () => {
    const cases: Array<[number, string]> = [
      [0, '0 B'],
      [1023, '1023 B'],
      [1536, '1.5 KiB'],
      [20 * 1024 * 1024, '20.0 MiB'],
      [3 * 1024 ** 4, '3.0 TiB'],
    ];
    for (const [bytes, want] of cases) expect(formatSize(bytes), String(bytes)).toBe(want);
  });

  it('asks for the exact backup name before a restore', () => {
    const name = 'morvek-backup-20261216-010000.tar.gz';
    expect(restoreConfirmed(name, name)).toBe(true);
    expect(restoreConfirmed(` ${name} `, name)).toBe(true);
    expect(restoreConfirmed('morvek-backup', name)).toBe(false);
    expect(restoreConfirmed('', name)).toBe(false);
  });
});
