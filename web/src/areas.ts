// Views whose content is read from one or more list or status routes and shown as they come.
// An area the node does not offer at all (offers.ts) reads none of them; otherwise each source
// is read on its own, so one missing route never blanks the whole view.

export type Paging = 'page' | 'offset' | 'none';

export interface AreaSource {
  /** Heading of the source's section. */
  label: string;
  path: string;
  paging?: Paging;
  /** Fixed query parameters. */
  query?: Record<string, string>;
  /** What the area is called in the "not offered" message. */
  area: string;
  /** A server-sent event stream whose events carry newer versions of the same document. */
  stream?: string;
}

export interface Area {
  title: string;
  /** What the area is called in a sentence ("This node does not offer Docker yet."). */
  noun: string;
  summary: string;
  sources: AreaSource[];
}

// Sources that more than one area lists.
const projectsSource: AreaSource = { label: 'Projects', path: '/api/v1/projects', paging: 'page', area: 'projects' };
const servicesSource: AreaSource = { label: 'Services', path: '/api/v1/services', paging: 'page', area: 'services' };
const stacksSource: AreaSource = { label: 'Stacks', path: '/api/v1/stacks', area: 'stacks' };
const domainsSource: AreaSource = { label: 'Domains', path: '/api/v1/domains', paging: 'page', area: 'domains' };

export const areas: Record<string, Area> = {
  workloads: {
    title: 'Workloads',
    noun: 'workloads',
    summary: 'Projects, supervised services and stacks running on this node.',
    sources: [projectsSource, servicesSource, stacksSource],
  },
  projects: {
    title: 'Projects',
    noun: 'projects',
    summary: 'Hosted projects and their deployments.',
    sources: [projectsSource],
  },
  services: {
    title: 'Services',
    noun: 'services',
    summary: 'Processes and containers supervised by the node.',
    sources: [servicesSource],
  },
  stacks: {
    title: 'Stacks',
    noun: 'stacks',
    summary: 'Deployed stack files and their state.',
    sources: [stacksSource],
  },
  docker: {
    title: 'Docker',
    noun: 'Docker',
    summary: 'Containers, images, volumes and networks of the local Docker Engine.',
    sources: [
      { label: 'Containers', path: '/api/v1/docker/containers', area: 'Docker' },
      { label: 'Images', path: '/api/v1/docker/images', area: 'Docker' },
      { label: 'Volumes', path: '/api/v1/docker/volumes', area: 'Docker' },
      { label: 'Networks', path: '/api/v1/docker/networks', area: 'Docker' },
    ],
  },
  databases: {
    title: 'Databases',
    noun: 'managed databases',
    summary: 'Managed PostgreSQL, MySQL, MariaDB, Redis and MongoDB databases.',
    sources: [{ label: 'Databases', path: '/api/v1/databases', area: 'managed databases' }],
  },
  domains: {
    title: 'Domains',
    noun: 'domains',
    summary: 'Domains owned by the node’s users.',
    sources: [domainsSource],
  },
  email: {
    title: 'E-mail',
    noun: 'e-mail',
    summary: 'Mailboxes and groups served by the node’s own mail servers.',
    sources: [
      { label: 'Mailboxes', path: '/api/v1/email/accounts', area: 'e-mail' },
      { label: 'Groups', path: '/api/v1/email/groups', area: 'e-mail' },
    ],
  },
  webmail: {
    title: 'Webmail',
    noun: 'webmail',
    summary: 'Read and send mail of your mailboxes in the browser.',
    sources: [{ label: 'Folders', path: '/api/v1/webmail/folders', area: 'webmail' }],
  },
  files: {
    title: 'Files',
    noun: 'the file manager',
    summary: 'The site files under the node’s application directory.',
    sources: [{ label: 'Files', path: '/api/v1/files', area: 'the file manager' }],
  },
  ftp: {
    title: 'FTP',
    noun: 'FTP',
    summary: 'FTP accounts and the FTP server’s state.',
    sources: [
      { label: 'Server', path: '/api/v1/ftp/status', area: 'FTP' },
      { label: 'Accounts', path: '/api/v1/ftp/users', area: 'FTP' },
    ],
  },
  cron: {
    title: 'Cron jobs',
    noun: 'cron jobs',
    summary: 'Scheduled commands and their last runs.',
    sources: [{ label: 'Jobs', path: '/api/v1/cron', area: 'cron jobs' }],
  },
  network: {
    title: 'Network',
    noun: 'the mesh network',
    summary: 'Domains published through the mesh ingress and its reachability.',
    sources: [
      { label: 'Panel status', path: '/api/v1/system/panel', area: 'the panel status' },
      domainsSource,
    ],
  },
  fleet: {
    title: 'Fleet',
    noun: 'the fleet',
    summary: 'This node’s management gateway and object storage of the mesh.',
    sources: [
      { label: 'Management gateway', path: '/api/v1/management/gateway', area: 'the management gateway' },
      { label: 'Object storage', path: '/api/v1/storage/tq3/status', area: 'object storage' },
    ],
  },
  observability: {
    title: 'Observability',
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
  operations: {
    title: 'Operations',
    noun: 'operations',
    summary: 'Scheduled jobs and backups.',
    sources: [
      { label: 'Cron jobs', path: '/api/v1/cron', area: 'cron jobs' },
      { label: 'Backups', path: '/api/v1/backups', area: 'backups' },
    ],
  },
};
