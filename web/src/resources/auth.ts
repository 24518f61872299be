// The session routes: who is signed in, sign-in and sign-out, and the own-password change.
import { api } from '../api';
import { bool, object, optional, str } from '../shape';
import type { Call } from './common';

export interface Me {
  user_id: string;
  username: string;
  role: string;
  /** Only in a sign-in's reply: the password used is the one the node generated at its first start. */
  password_generated?: boolean;
}

const me = object<Me>({ user_id: str, username: str, role: str, password_generated: optional(bool) });

export const getMe = (o: Call = {}) => api.get('/api/v1/auth/me', undefined, { ...o, shape: me });

/** A 401 here is a refused sign-in, not an ended session. */
export const login = (username: string, password: string) =>
  api.post('/api/v1/auth/login', { username, password }, { noAuthRedirect: true, shape: me });

export const logout = () => api.post<void>('/api/v1/auth/logout', undefined, { noAuthRedirect: true });

/** A 401 here means a wrong current password; the node ends every session of the account. */
export const changeOwnPassword = (oldPassword: string, newPassword: string) =>
  api.post<void>(
    '/api/v1/auth/change-password',
    { old_password: oldPassword, new_password: newPassword },
    { noAuthRedirect: true },
  );
