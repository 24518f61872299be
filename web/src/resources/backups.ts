// Backups of the node: list, create, delete, restore, and the passphrase of future backups.
import { api } from '../api';
import { bool, listOrNull, num, object, optional, str } from '../shape';
import { seg, type Call } from './common';

export interface Backup {
  name: string;
  path: string;
  size: number;
  created_at: string;
  type: string;
  /** Sealed with the backup passphrase. */
  encrypted: boolean;
  /** The digits of its checksum file; empty when it has none (a restore would refuse it). */
  checksum: string;
}

export interface BackupStatus {
  status: string;
  message?: string;
}

/** Newest first; the node answers null when there is none. */
const backup = object<Backup>({
  name: str,
  path: str,
  size: num,
  created_at: str,
  type: str,
  encrypted: bool,
  checksum: str,
});
const backupStatus = object<BackupStatus>({ status: str, message: optional(str) });

export const listBackups = (o: Call = {}): Promise<Backup[]> =>
  api.get('/api/v1/backups', undefined, { ...o, shape: listOrNull(backup) });

export const createBackup = () => api.post('/api/v1/backups', {}, { shape: backup });

export const deleteBackup = (name: string) => api.del(`/api/v1/backups/${seg(name)}`, { shape: backupStatus });

/** Replaces the node's database with the one in the backup; every session ends with it. */
export const restoreBackup = (name: string) =>
  api.post(`/api/v1/backups/${seg(name)}/restore`, { confirm: true }, { shape: backupStatus });

/** Administrators only; while a passphrase is in use, `currentPassphrase` must be that one. */
export const rotateBackupKey = (newPassphrase: string, currentPassphrase = '') =>
  api.post(
    '/api/v1/backups/rotate-key',
    { new_passphrase: newPassphrase, current_passphrase: currentPassphrase },
    { shape: backupStatus },
  );

/** "512 B", "1.5 KiB", "20.0 MiB". */
export function formatSize(bytes: number): string {
  if (!Number.isFinite(bytes) || bytes < 1024) return `${Math.max(0, Math.round(bytes || 0))} B`;
  const units = ['KiB', 'MiB', 'GiB', 'TiB'];
  let v = bytes / 1024;
  let i = 0;
  while (v >= 1024 && i < units.length - 1) {
    v /= 1024;
    i += 1;
  }
  return `${v.toFixed(1)} ${units[i]}`;
}

/** A restore goes ahead only when the backup's name was typed exactly. */
export const restoreConfirmed = (typed: string, name: string): boolean => typed.trim() === name;
