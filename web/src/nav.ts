// The views of the application, grouped as the sidebar shows them. Names are the fragment
// routes ("#/users"); `icon` names a drawing in components/AppIcon.vue.

export interface NavItem {
  name: string;
  label: string;
  icon: string;
}

export interface NavGroup {
  title: string;
  items: NavItem[];
}

export const navGroups: NavGroup[] = [
  {
    title: 'Node',
    items: [
      { name: 'overview', label: 'Overview', icon: 'home' },
      { name: 'observability', label: 'Observability', icon: 'pulse' },
      { name: 'operations', label: 'Operations', icon: 'clock' },
      { name: 'events', label: 'Events', icon: 'list' },
    ],
  },
  {
    title: 'Workloads',
    items: [
      { name: 'workloads', label: 'Workloads', icon: 'layers' },
      { name: 'projects', label: 'Projects', icon: 'folder' },
      { name: 'services', label: 'Services', icon: 'play' },
      { name: 'stacks', label: 'Stacks', icon: 'stack' },
      { name: 'docker', label: 'Docker', icon: 'box' },
      { name: 'databases', label: 'Databases', icon: 'database' },
    ],
  },
  {
    title: 'Sites and mail',
    items: [
      { name: 'domains', label: 'Domains', icon: 'globe' },
      { name: 'email', label: 'E-mail', icon: 'mail' },
      { name: 'webmail', label: 'Webmail', icon: 'inbox' },
      { name: 'files', label: 'Files', icon: 'file' },
      { name: 'ftp', label: 'FTP', icon: 'transfer' },
      { name: 'cron', label: 'Cron jobs', icon: 'timer' },
    ],
  },
  {
    title: 'Mesh',
    items: [
      { name: 'network', label: 'Network', icon: 'network' },
      { name: 'fleet', label: 'Fleet', icon: 'grid' },
    ],
  },
  {
    title: 'Security',
    items: [
      { name: 'security', label: 'Security', icon: 'shield' },
      { name: 'policy', label: 'Policy', icon: 'check' },
      { name: 'certificates', label: 'Certificates', icon: 'key' },
      { name: 'audit', label: 'Audit trail', icon: 'eye' },
    ],
  },
  {
    title: 'Administration',
    items: [
      { name: 'users', label: 'Users', icon: 'users' },
      { name: 'settings', label: 'Settings', icon: 'gear' },
    ],
  },
];

export function navLabel(name: string): string {
  for (const g of navGroups) for (const i of g.items) if (i.name === name) return i.label;
  return name;
}
