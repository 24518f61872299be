// The signed-in user as the node reports it, and the permission set of the user's role. The
// set comes from the policy document; while it is unknown (older node, failed read) every
// action is offered and the server's refusal is shown instead.
import { reactive } from 'vue';
import { ApiError, ReplyMismatch, clearSessionCookies } from './api';
import * as auth from './resources/auth';
import { getPolicy } from './resources/policy';
import { mayOpen } from './access';
import { underWay } from './early';
import { readCookie } from './cookies';

export type { Me } from './resources/auth';
type Me = auth.Me;

interface SessionState {
  user: Me | null;
  /** The user signed in with the password the node generated: the shell asks for a new one. */
  generatedPassword: boolean;
  checked: boolean;
  permissions: Set<string> | null;
  /** A message for the login view, such as why the session ended. */
  notice: string;
}

// Kept for the tab, so a reload still asks; a sign-in with another password clears it.
const generatedKey = 'vantrell.generated-password';
function readGenerated(): boolean {
  try {
    return sessionStorage.getItem(generatedKey) === '1';
  } catch {
    return false;
  }
}
function keepGenerated(on: boolean) {
  session.generatedPassword = on;
  try {
    if (on) sessionStorage.setItem(generatedKey, '1');
    else sessionStorage.removeItem(generatedKey);
  } catch {
    // No storage (a private window's policy): the notice lasts until the next reload.
  }
}

export const session = reactive<SessionState>({
  user: null,
  generatedPassword: readGenerated(),
  checked: false,
  permissions: null,
  notice: '',
});

async function loadPermissions(): Promise<void> {
  try {
    const policy = await getPolicy();
    const perms = policy?.viewer?.permissions ?? {};
    session.permissions = new Set(Object.keys(perms).filter((k) => perms[k]));
  } catch {
    session.permissions = null;
  }
}

/** Asks the node who is signed in; false when nobody is (the 401 handler shows the login). */
export async function checkSession(): Promise<boolean> {
  // Without the page-readable cookie of a session nobody is signed in: the node is not asked,
  // so a signed-out page load shows the sign-in form without a refused request in the console.
  if (typeof document !== 'undefined' && !readCookie(document.cookie, 'csrf_token')) {
    session.permissions = null;
    session.user = null;
    session.checked = true;
    return false;
  }
  // The navigation and the router need the set before the first view opens. When the page sent
  // both at its opening they arrive together, and the permissions are read to their end either
  // way; otherwise the set is asked for once somebody is signed in.
  const me = auth.getMe();
  const permissions = underWay('/api/v1/policy') ? loadPermissions() : undefined;
  try {
    session.user = await me;
    await (permissions ?? loadPermissions());
    return true;
  } catch (err) {
    await permissions;
    session.permissions = null;
    session.user = null;
    if (err instanceof ApiError && err.status !== 401) {
      session.notice = 'The node did not answer the session check: ' + err.message;
    } else if (err instanceof ReplyMismatch) {
      session.notice = `The node's reply about the session was not understood. ${err.message}`;
    }
    return false;
  } finally {
    session.checked = true;
  }
}

export async function login(username: string, password: string): Promise<void> {
  const me = await auth.login(username, password);
  keepGenerated(me.password_generated === true);
  session.user = me;
  session.notice = '';
  session.checked = true;
  await loadPermissions();
}

export async function logout(): Promise<void> {
  try {
    await auth.logout();
  } finally {
    clearSessionCookies();
    forgetSession('');
  }
}

/** Drops the local view of the session (after a 401 or a password change). */
export function forgetSession(notice: string): void {
  keepGenerated(false);
  session.user = null;
  session.permissions = null;
  session.notice = notice;
}

/** Whether the role may do something; unknown permissions count as allowed. */
export function can(permission: string): boolean {
  if (session.permissions === null) return true;
  return session.permissions.has(permission);
}

/** Whether the signed-in user may open the view `name` (see access.ts). */
export function mayOpenView(name: string): boolean {
  return mayOpen(name, session.user?.role ?? '', session.permissions);
}

export function isAdmin(): boolean {
  return session.user?.role === 'admin';
}
