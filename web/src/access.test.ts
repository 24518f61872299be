import { describe, expect, it } from 'vitest';
import { mayOpen, viewAccess } from './access';
import { viewList } from './viewList';

// The role table of the node: an operator lacks three manage_ permissions, a viewer holds the
// thirteen view_ ones.
const views = [
  'services', 'projects', 'domains', 'files', 'cron', 'email', 'ftp', 'databases', 'stacks',
  'backups', 'system', 'docker', 'storage',
];
const viewer = new Set(views.map((v) => `view_${v}`));
const operator = new Set([
  ...viewer,
  ...views.filter((v) => !['system', 'docker'].includes(v)).map((v) => `manage_${v}`),
]);
const admin = new Set([...operator, 'manage_users', 'manage_settings', 'manage_docker']);

describe('mayOpen', () => {
  it('shows each role only the views it may open', () => {
    const open = (role: string, perms: Set<string>) =>
      viewList.map((v) => v.name).filter((n) => !mayOpen(n, role, perms));
    expect(open('admin', admin)).toEqual([]);
    expect(open('operator', operator)).toEqual(['certificates', 'audit', 'users']);
    expect(open('viewer', viewer)).toEqual(['certificates', 'audit', 'users']);
    expect(open('viewer', new Set())).toEqual(
      viewList.map((v) => v.name).filter((n) => n === 'overview' || n === 'security' ? false : true),
    );
  });

  it('judges only the role while the permissions are unknown', () => {
    expect(mayOpen('users', 'viewer', null)).toBe(true);
    expect(mayOpen('audit', 'viewer', null)).toBe(false);
    expect(mayOpen('audit', 'admin', null)).toBe(true);
  });

  it('names only views that exist', () => {
    const names = new Set(viewList.map((v) => v.name));
    expect(Object.keys(viewAccess).filter((n) => !names.has(n))).toEqual([]);
  });
});
