import { describe, expect, it } from 'vitest';
import { confirmationFor, type AccountChange } from './userChanges';

const admin = { role: 'admin', active: true };

describe('confirmationFor', () => {
  const cases: Array<{
    name: string;
    change: AccountChange;
    want: null | { title: string; says: string[]; ownLoss: boolean; action: string };
  }> = [
    {
      name: 'own administrator role removed',
      change: { username: 'root', own: true, from: admin, to: { role: 'operator' } },
      want: {
        title: 'Remove your own administrator role?',
        says: ['You are about to remove your own administrator role', 'user management', 'Operators'],
        ownLoss: true,
        action: 'Make me operator',
      },
    },
    {
      name: "another user's role changed",
      change: { username: 'bob', own: false, from: { role: 'viewer', active: true }, to: { role: 'admin' } },
      want: {
        title: 'Change the role of bob?',
        says: ['from viewer to admin', 'Administrators may do everything'],
        ownLoss: false,
        action: 'Make bob admin',
      },
    },
    {
      name: 'another administrator demoted',
      change: { username: 'eve', own: false, from: admin, to: { role: 'viewer' } },
      want: { title: 'Change the role of eve?', says: ['from admin to viewer', 'only read'], ownLoss: false, action: 'Make eve viewer' },
    },
    {
      name: 'own account deactivated',
      change: { username: 'root', own: true, from: admin, to: { active: false } },
      want: {
        title: 'Deactivate your own account?',
        says: ['You are about to deactivate your own account', 'signed out at once'],
        ownLoss: true,
        action: 'Deactivate my account',
      },
    },
    {
      name: 'another account deactivated',
      change: { username: 'bob', own: false, from: admin, to: { active: false } },
      want: { title: 'Deactivate bob?', says: ['bob will no longer be able to sign in'], ownLoss: false, action: 'Deactivate' },
    },
    { name: 'activation', change: { username: 'bob', own: false, from: { role: 'viewer', active: false }, to: { active: true } }, want: null },
    { name: 'the same role again', change: { username: 'root', own: true, from: admin, to: { role: 'admin' } }, want: null },
  ];

  it.each(cases)('$name', ({ change, want }) => {
    const got = confirmationFor(change);
    if (want === null) return expect(got).toBeNull();
    expect(got).not.toBeNull();
    expect(got!.title).toBe(want.title);
    expect(got!.ownLoss).toBe(want.ownLoss);
    expect(got!.action).toBe(want.action);
    for (const s of want.says) expect(got!.text).toContain(s);
  });
});
