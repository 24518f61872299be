// FTP accounts: list, create, change, delete, and the state of the node's FTP server. An account
// lets a panel user log in over FTP with the panel password; the session root is the node's FTP
// home joined with the user name.
import { api } from '../api';
import { bool, listOrNull, num, object, str } from '../shape';
import { seg, statusReply, type Call } from './common';

export interface FTPAccount {
  /** The panel user's id, also the account's id. */
  user_id: string;
  /** Stored with the account; the server's session root does not depend on it. */
  home_dir: string;
  /** Stored with the account; transfers are not rate-limited. */
  max_bandwidth: number;
  /** Upload quota in MiB; 0 for none. */
  max_disk_mb: number;
  active: boolean;
  created_at: string;
}

export type FTPAccountInput = Pick<FTPAccount, 'user_id' | 'home_dir' | 'max_bandwidth' | 'max_disk_mb' | 'active'>;
export type FTPAccountChange = Partial<Omit<FTPAccountInput, 'user_id'>>;

export interface FTPStatus {
  /** "running" while the FTP listener serves, else "stopped". */
  status: string;
}

const ftpAccount = object<FTPAccount>({
  user_id: str,
  home_dir: str,
  max_bandwidth: num,
  max_disk_mb: num,
  active: bool,
  created_at: str,
});

/** The list is null when there are no accounts. */
export const listFTPAccounts = (o: Call = {}) =>
  api.get('/api/v1/ftp/users', undefined, { ...o, shape: listOrNull(ftpAccount) });

export const createFTPAccount = (a: FTPAccountInput) => api.post('/api/v1/ftp/users', a, { shape: ftpAccount });

export const updateFTPAccount = (id: string, change: FTPAccountChange) =>
  api.put(`/api/v1/ftp/users/${seg(id)}`, change, { shape: ftpAccount });

export const deleteFTPAccount = (id: string) => api.del(`/api/v1/ftp/users/${seg(id)}`, { shape: statusReply });

export const ftpStatus = (o: Call = {}) => api.get('/api/v1/ftp/status', undefined, { ...o, shape: object<FTPStatus>({ status: str }) });
