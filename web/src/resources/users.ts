// Panel accounts: list, create, change, delete.
import { api } from '../api';
import { seg, type Call } from './common';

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

export const listUsers = (o: Call = {}) => api.get<UserList>('/api/v1/users', undefined, o);

export const createUser = (user: NewUser) => api.post<User>('/api/v1/users', user);

export const updateUser = (id: string, change: UserChange) =>
  api.put<User>(`/api/v1/users/${seg(id)}`, change);

export const deleteUser = (id: string) => api.del<void>(`/api/v1/users/${seg(id)}`);
