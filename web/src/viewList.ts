// Every view of the application, in the order the sidebar shows them: the one list that the
// navigation (nav.ts), the area definitions (areas.ts) and the routes (router.ts) are made from.
// Names are the fragment routes ("#/users"); `icon` names a drawing in components/AppIcon.vue;
// `area` is set for views whose content is read from the node's list and status routes.
import type { AreaContent, AreaSource } from './areaTypes';

export interface ViewEntry {
  name: string;
  label: string;
  icon: string;
  /** The sidebar group's title. */
  group: string;
  /** Other fragment paths that open the view. */
  aliases?: string[];
  area?: AreaContent;
}

// Sources that more than one area lists.
const projectsSource: AreaSource = { label: 'Projects', path: '/api/v1/projects', paging: 'page', area: 'projects' };
const servicesSource: AreaSource = { label: 'Services', path: '/api/v1/services', paging: 'page', area: 'services' };
const stacksSource: AreaSource = { label: 'Stacks', path: '/api/v1/stacks', area: 'stacks' };
const domainsSource: AreaSource = { label: 'Domains', path: '/api/v1/domains', paging: 'page', area: 'domains' };

export const viewList: ViewEntry[] = [
  { name: 'overview', label: 'Overview', icon: 'home', group: 'Node', aliases: ['/dashboard', '/'] },
  {
    name: 'observability',
    label: 'Observability',
    icon: 'pulse',
    group: 'Node',
    aliases: ['/system'],
    area: {
      noun: 'observability',
      summary: 'Live telemetry, alerts and system information.',
      sources: [
        {
          label: 'Live telemetry',
          path: '/api/v1/telemetry/live',
          stream: '/api/v1/telemetry/stream',
          area: 'telemetry',
        },
        { label: 'Alerts', path: '/api/v1/telemetry/alerts', area: 'telemetry alerts' },
        { label: 'System', path: '/api/v1/system/info', area: 'system information' },
      ],
    },
  },
  {
    name: 'operations',
    label: 'Operations',
    icon: 'clock',
    group: 'Node',
    area: {
      noun: 'operations',
      summary: 'Scheduled jobs and backups.',
      sources: [
        { label: 'Cron jobs', path: '/api/v1/cron', area: 'cron jobs' },
        { label: 'Backups', path: '/api/v1/backups', area: 'backups' },
      ],
    },
  },
  { name: 'events', label: 'Events', icon: 'list', group: 'Node' },
  {
    name: 'workloads',
    label: 'Workloads',
    icon: 'layers',
    group: 'Workloads',
    aliases: ['/runtime'],
    area: {
      noun: 'workloads',
      summary: 'Projects, supervised services and stacks running on this node.',
      sources: [projectsSource, servicesSource, stacksSource],
    },
  },
  {
    name: 'projects',
    label: 'Projects',
    icon: 'folder',
    group: 'Workloads',
    area: {
      noun: 'projects',
      summary: 'Hosted projects and their deployments.',
      sources: [projectsSource],
    },
  },
  {
    name: 'services',
    label: 'Services',
    icon: 'play',
    group: 'Workloads',
    area: {
      noun: 'services',
      summary: 'Processes and containers supervised by the node.',
      sources: [servicesSource],
    },
  },
  {
    name: 'stacks',
    label: 'Stacks',
    icon: 'stack',
    group: 'Workloads',
    area: {
      noun: 'stacks',
      summary: 'Deployed stack files and their state.',
      sources: [stacksSource],
    },
  },
  {
    name: 'docker',
    label: 'Docker',
    icon: 'box',
    group: 'Workloads',
    area: {
      noun: 'Docker',
      summary: 'Containers, images, volumes and networks of the local Docker Engine.',
      sources: [
        { label: 'Containers', path: '/api/v1/docker/containers', area: 'Docker' },
        { label: 'Images', path: '/api/v1/docker/images', area: 'Docker' },
        { label: 'Volumes', path: '/api/v1/docker/volumes', area: 'Docker' },
        { label: 'Networks', path: '/api/v1/docker/networks', area: 'Docker' },
      ],
    },
  },
  {
    name: 'databases',
    label: 'Databases',
    icon: 'database',
    group: 'Workloads',
    area: {
      noun: 'managed databases',
      summary: 'Managed PostgreSQL, MySQL, MariaDB, Redis and MongoDB databases.',
      sources: [{ label: 'Databases', path: '/api/v1/databases', area: 'managed databases' }],
    },
  },
  {
    name: 'domains',
    label: 'Domains',
    icon: 'globe',
    group: 'Sites and mail',
    area: {
      noun: 'domains',
      summary: 'Domains owned by the node’s users.',
      sources: [domainsSource],
    },
  },
  {
    name: 'email',
    label: 'E-mail',
    icon: 'mail',
    group: 'Sites and mail',
    area: {
      noun: 'e-mail',
      summary: 'Mailboxes and groups served by the node’s own mail servers.',
      sources: [
        { label: 'Mailboxes', path: '/api/v1/email/accounts', area: 'e-mail' },
        { label: 'Groups', path: '/api/v1/email/groups', area: 'e-mail' },
      ],
    },
  },
  {
    name: 'webmail',
    label: 'Webmail',
    icon: 'inbox',
    group: 'Sites and mail',
    area: {
      noun: 'webmail',
      summary: 'Read and send mail of your mailboxes in the browser.',
      sources: [{ label: 'Folders', path: '/api/v1/webmail/folders', area: 'webmail' }],
    },
  },
  {
    name: 'files',
    label: 'Files',
    icon: 'file',
    group: 'Sites and mail',
    area: {
      noun: 'the file manager',
      summary: 'The site files under the node’s application directory.',
      sources: [{ label: 'Files', path: '/api/v1/files', area: 'the file manager' }],
    },
  },
  {
    name: 'ftp',
    label: 'FTP',
    icon: 'transfer',
    group: 'Sites and mail',
    area: {
      noun: 'FTP',
      summary: 'FTP accounts and the FTP server’s state.',
      sources: [
        { label: 'Server', path: '/api/v1/ftp/status', area: 'FTP' },
        { label: 'Accounts', path: '/api/v1/ftp/users', area: 'FTP' },
      ],
    },
  },
  {
    name: 'cron',
    label: 'Cron jobs',
    icon: 'timer',
    group: 'Sites and mail',
    area: {
      noun: 'cron jobs',
      summary: 'Scheduled commands and their last runs.',
      sources: [{ label: 'Jobs', path: '/api/v1/cron', area: 'cron jobs' }],
    },
  },
  {
    name: 'network',
    label: 'Network',
    icon: 'network',
    group: 'Mesh',
    area: {
      noun: 'the mesh network',
      summary: 'Domains published through the mesh ingress and its reachability.',
      sources: [
        { label: 'Panel status', path: '/api/v1/system/panel', area: 'the panel status' },
        domainsSource,
      ],
    },
  },
  {
    name: 'fleet',
    label: 'Fleet',
    icon: 'grid',
    group: 'Mesh',
    area: {
      noun: 'the fleet',
      summary: 'This node’s management gateway and object storage of the mesh.',
      sources: [
        { label: 'Management gateway', path: '/api/v1/management/gateway', area: 'the management gateway' },
        { label: 'Object storage', path: '/api/v1/storage/tq3/status', area: 'object storage' },
      ],
    },
  },
  { name: 'security', label: 'Security', icon: 'shield', group: 'Security' },
  { name: 'policy', label: 'Policy', icon: 'check', group: 'Security' },
  { name: 'certificates', label: 'Certificates', icon: 'key', group: 'Security' },
  { name: 'audit', label: 'Audit trail', icon: 'eye', group: 'Security' },
  { name: 'users', label: 'Users', icon: 'users', group: 'Administration' },
  { name: 'settings', label: 'Settings', icon: 'gear', group: 'Administration' },
];
