// What the users view tells an administrator before a role change or a deactivation takes
// effect, with the plain consequence when the account is the administrator's own. The node
// reads a user's role and active flag on every request, so both changes act at once.

export interface AccountChange {
  /** The account's user name. */
  username: string;
  /** Whether it is the signed-in user's own account. */
  own: boolean;
  from: { role: string; active: boolean };
  to: { role?: string; active?: boolean };
}

export interface Confirmation {
  title: string;
  text: string;
  /** The label of the button that applies the change. */
  action: string;
  /** The change takes access away from the signed-in user. */
  ownLoss: boolean;
}

const roleScope: Record<string, string> = {
  admin: 'Administrators may do everything on this node, including managing users and settings.',
  operator:
    'Operators manage workloads, sites, mail and backups, but not users, settings or Docker.',
  viewer: 'Viewers can only read; they change nothing.',
};

const scopeOf = (role: string) => roleScope[role] ?? '';

/** The confirmation a change needs, or null when it may be applied at once (an activation). */
export function confirmationFor(c: AccountChange): Confirmation | null {
  const role = c.to.role;
  if (role !== undefined && role !== c.from.role) {
    if (c.own && c.from.role === 'admin') {
      return {
        title: 'Remove your own administrator role?',
        text:
          `You are about to remove your own administrator role; you will lose access to user ` +
          `management and the settings at once, and only another administrator can give the ` +
          `role back. ${scopeOf(role)}`.trim(),
        action: `Make me ${role}`,
        ownLoss: true,
      };
    }
    const whose = c.own ? 'your own role' : `the role of ${c.username}`;
    return {
      title: `Change ${whose}?`,
      text: `You are about to change ${whose} from ${c.from.role} to ${role}; it takes effect on the next request. ${scopeOf(role)}`.trim(),
      action: `Make ${c.own ? 'me' : c.username} ${role}`,
      ownLoss: false,
    };
  }
  if (c.to.active === false && c.from.active) {
    if (c.own) {
      return {
        title: 'Deactivate your own account?',
        text:
          'You are about to deactivate your own account; you will be signed out at once and ' +
          'cannot sign in again until another administrator activates it.',
        action: 'Deactivate my account',
        ownLoss: true,
      };
    }
    return {
      title: `Deactivate ${c.username}?`,
      text: `${c.username} will no longer be able to sign in, and their open sessions are refused from their next request.`,
      action: 'Deactivate',
      ownLoss: false,
    };
  }
  return null;
}
