// Panel accounts: list, create, change, delete.
import { api } from '../api';
import { arrayOf, bool, nullable, num, object, str } from '../shape';
import { seg, statusReply, type Call } from './common';

export interface User {
  id: string;
  username: string;
  role: string;
  email: string;
  max_services: number;
  max_disk_mb: number;
  max_databases: number;
  max_email_accounts: number;
  active: boolean;
  created_at: string;
}

export interface UserList {
  items: User[];
  total: number;
}

export interface NewUser {
  username: string;
  password: string;
  role: string;
  email?: string;
  max_services?: number;
  max_disk_mb?: number;
  max_databases?: number;
  max_email_accounts?: number;
}

/** Only the members present are changed; a password change ends the account's sessions. */
export type UserChange = Partial<Omit<User, 'id' | 'created_at'>> & { password?: string };

const userShape = object<User>({
  id: str,
  username: str,
  role: str,
  email: str,
  max_services: num,
  max_disk_mb: num,
  max_databases: num,
  max_email_accounts: num,
  active: bool,
  created_at: str,
});

export const listUsers = (o: Call = {}) => api.get('/api/v1/users', undefined, { ...o, shape: object<UserList>({ items: arrayOf(userShape), total: num }) });

export const createUser = (user: NewUser) => api.post('/api/v1/users', user, { shape: userShape });

/** Resolves to the account as stored now; null when it was removed meanwhile. */
export const updateUser = (id: string, change: UserChange) =>
  api.put(`/api/v1/users/${seg(id)}`, change, { shape: nullable(userShape) });

export const deleteUser = (id: string) => api.del(`/api/v1/users/${seg(id)}`, { shape: statusReply });
