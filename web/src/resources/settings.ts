// The node's run-time settings and the panel password.
import { api } from '../api';
import type { Call } from './common';

/** The settings document: setting names to values (secrets come back as "is it set" flags). */
export type SettingsDoc = Record<string, unknown> & { site_name?: string };

export const getSettings = (o: Call = {}) => api.get<SettingsDoc>('/api/v1/settings', undefined, o);

/** All-or-nothing: either every member is applied or none is. */
export const updateSettings = (change: Record<string, unknown>) =>
  api.put<SettingsDoc>('/api/v1/settings', change);

/** A 401 here means a wrong current password. */
export const changePanelPassword = (oldPassword: string, newPassword: string) =>
  api.post<void>(
    '/api/v1/settings/password',
    { old_password: oldPassword, new_password: newPassword },
    { noAuthRedirect: true },
  );
