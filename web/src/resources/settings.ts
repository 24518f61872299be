// The node's run-time settings and the panel password.
import { api } from '../api';
import { fixedSettings, settingGroups, type SettingKind } from '../settingsModel';
import { arrayOf, bool, num, object, str, type Shape } from '../shape';
import { statusReply, type Call } from './common';

/**
 * The settings document: setting names to values (secrets come back as "is it set" flags). Every
 * setting the settings form shows is checked for its kind; members the form does not know pass.
 */
export type SettingsDoc = Record<string, unknown> & { site_name: string; mesh_ingress_required_scopes: string[] };

const valueOf: Record<Exclude<SettingKind, 'secret'>, Shape<unknown>> = {
  text: str,
  select: str,
  dir: str,
  bool,
  int: num,
  number: num,
};

const members: Record<string, Shape<unknown>> = { mesh_ingress_required_scopes: arrayOf(str) };
for (const g of settingGroups) {
  for (const s of g.settings) {
    if (s.kind === 'secret') members[s.setKey!] = bool;
    else members[s.key] = valueOf[s.kind];
  }
}
for (const f of fixedSettings) members[f.key] = num;

// The members hold site_name (a text setting of the form) and the scopes: what SettingsDoc names.
const settingsDoc = object<Record<string, unknown>>(members) as Shape<SettingsDoc>;

export const getSettings = (o: Call = {}) => api.get('/api/v1/settings', undefined, { ...o, shape: settingsDoc });

/** All-or-nothing: either every member is applied or none is; the node answers {status: "updated"}. */
export const updateSettings = (change: Record<string, unknown>) =>
  api.put('/api/v1/settings', change, { shape: statusReply });

/** A 401 here means a wrong current password. */
export const changePanelPassword = (oldPassword: string, newPassword: string) =>
  api.post<void>(
    '/api/v1/settings/password',
    { old_password: oldPassword, new_password: newPassword },
    { noAuthRedirect: true },
  );
