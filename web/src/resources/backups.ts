// Backups of the node: list, create, delete, restore, and the passphrase of future backups.
import { api } from '../api';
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
export const listBackups = async (o: Call = {}): Promise<Backup[]> =>
  (await api.get<Backup[] | null>('/api/v1/backups', undefined, o)) ?? [];

export const createBackup = () => api.post<Backup>('/api/v1/backups', {});

export const deleteBackup = (name: string) => api.del<BackupStatus>(`/api/v1/backups/${seg(name)}`);

/** Replaces the node's database with the one in the backup; every session ends with it. */
export const restoreBackup = (name: string) =>
  api.post<BackupStatus>(`/api/v1/backups/${seg(name)}/restore`, { confirm: true });

export const rotateBackupKey = (newPassphrase: string) =>
  api.post<BackupStatus>('/api/v1/backups/rotate-key', { new_passphrase: newPassphrase });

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
