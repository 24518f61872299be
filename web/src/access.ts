// Which views a role may open. Each view names what it needs to show anything: one of a list
// of permissions, or the administrator role (the routes of the audit trail and certificates
// take the role, not a permission). The navigation lists only what the session may open and
// the router turns away the rest, so a role never lands on a view made of refusals.
export interface Access {
  /** Any one of these permissions opens the view. */
  anyOf?: string[];
  /** Only administrators open it. */
  admin?: boolean;
}

export const viewAccess: Record<string, Access> = {
  observability: { anyOf: ['view_system'] },
  operations: { anyOf: ['view_cron', 'view_backups'] },
  events: { anyOf: ['view_system'] },
  workloads: { anyOf: ['view_projects', 'view_services', 'view_stacks'] },
  projects: { anyOf: ['view_projects'] },
  services: { anyOf: ['view_services'] },
  stacks: { anyOf: ['view_stacks'] },
  docker: { anyOf: ['view_docker'] },
  databases: { anyOf: ['view_databases'] },
  domains: { anyOf: ['view_domains'] },
  email: { anyOf: ['view_email'] },
  webmail: { anyOf: ['view_email'] },
  files: { anyOf: ['view_files'] },
  ftp: { anyOf: ['view_ftp'] },
  cron: { anyOf: ['view_cron'] },
  network: { anyOf: ['view_system'] },
  fleet: { anyOf: ['view_storage'] },
  security: {},
  policy: { anyOf: ['view_system'] },
  certificates: { admin: true },
  audit: { admin: true },
  users: { anyOf: ['manage_users'] },
  settings: { anyOf: ['view_system'] },
};

/**
 * Whether a session of `role` holding `permissions` may open the view `name`. While the
 * permission set is unknown (null) only the role is judged, and the node's refusal is shown.
 */
export function mayOpen(name: string, role: string, permissions: Set<string> | null): boolean {
  const need = viewAccess[name];
  if (!need) return true;
  if (need.admin && role !== 'admin') return false;
  if (!need.anyOf || need.anyOf.length === 0 || permissions === null) return true;
  return need.anyOf.some((p) => permissions.has(p));
}
