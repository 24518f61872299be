// The node's run-time settings as the settings form groups them, with the checks the server
// applies to each, so most mistakes are named before the form is sent.
import { byteLength } from './validate';

export type SettingKind = 'text' | 'bool' | 'int' | 'number' | 'select' | 'dir' | 'secret';

export interface SettingDef {
  key: string;
  label: string;
  kind: SettingKind;
  help?: string;
  /** Largest integer, or the longest text in bytes. */
  max?: number;
  /** Smallest integer (0 when not given). */
  min?: number;
  /** Shortest allowed secret. */
  minLength?: number;
  required?: boolean;
  options?: string[];
  /** The change is used from the next start of the node on. */
  restart?: boolean;
  /** For secrets: the read-only flag that tells whether one is stored, and the clear key. */
  setKey?: string;
  clearKey?: string;
}

export interface SettingGroup {
  id: string;
  title: string;
  summary: string;
  settings: SettingDef[];
}

const dir = (key: string, label: string, help: string, restart = false): SettingDef => ({
  key,
  label,
  kind: 'dir',
  help,
  restart,
});

export const settingGroups: SettingGroup[] = [
  {
    id: 'general',
    title: 'General',
    summary: 'How the panel names itself and which browser origins may call its API.',
    settings: [
      { key: 'site_name', label: 'Site name', kind: 'text', max: 80, required: true },
      {
        key: 'cors_allowed_origins',
        label: 'Allowed CORS origins',
        kind: 'text',
        help: 'Comma-separated origins such as https://panel.example.com; empty allows none.',
      },
      {
        key: 'cookie_secure',
        label: 'Secure session cookies',
        kind: 'bool',
        help: 'Send the session cookies over HTTPS only.',
      },
      {
        key: 'mtls_mode',
        label: 'Client certificates (mTLS)',
        kind: 'select',
        options: ['disabled', 'optional', 'required'],
        help: 'Checked per request at once; whether the listener asks browsers for certificates is set at start.',
      },
    ],
  },
  {
    id: 'mesh',
    title: 'Mesh ingress',
    summary: 'Publishing stack domains through the mesh coordinator.',
    settings: [
      { key: 'mesh_ingress_enabled', label: 'Publish domains through the mesh', kind: 'bool' },
      { key: 'mesh_coordinator_url', label: 'Coordinator URL', kind: 'text', max: 512, help: 'An absolute http or https URL.' },
      { key: 'mesh_peer_id', label: 'Peer ID', kind: 'text', max: 128 },
      {
        key: 'mesh_ingress_address_family',
        label: 'Address family',
        kind: 'select',
        options: ['auto', 'ipv4', 'ipv6'],
      },
      { key: 'mesh_ingress_service_prefix', label: 'Service name prefix', kind: 'text', max: 80, required: true },
      { key: 'mesh_coordinator_insecure_tls', label: 'Skip TLS verification of the coordinator', kind: 'bool' },
      {
        key: 'mesh_api_token',
        label: 'API token',
        kind: 'secret',
        max: 4096,
        setKey: 'mesh_api_token_set',
        clearKey: 'mesh_api_token_clear',
      },
    ],
  },
  {
    id: 'workloads',
    title: 'Workloads',
    summary: 'Processes, containers and project defaults.',
    settings: [
      {
        key: 'process_runtime_enabled',
        label: 'Run supervised processes',
        kind: 'bool',
        help: 'Stack deployments keep the value read at start until the next start.',
      },
      {
        key: 'docker_allowed_registries',
        label: 'Allowed image registries',
        kind: 'text',
        restart: true,
        help: 'Comma-separated registry hosts; empty allows all.',
      },
      { key: 'project_port_start', label: 'First project port', kind: 'int', max: 65535 },
      { key: 'project_port_end', label: 'Last project port', kind: 'int', max: 65535 },
      { key: 'project_default_cpu', label: 'Default CPU per project', kind: 'number', help: 'In cores.' },
      { key: 'project_default_memory_mb', label: 'Default memory per project (MB)', kind: 'int', max: 1048576 },
    ],
  },
  {
    id: 'backups',
    title: 'Backups',
    summary: 'Retention and encryption of backup archives.',
    settings: [
      { key: 'backup_retention_count', label: 'Archives to keep', kind: 'int', max: 10000, restart: true, help: '0 keeps all.' },
      { key: 'backup_retention_age', label: 'Days to keep archives', kind: 'int', max: 3650, restart: true, help: '0 keeps all.' },
      {
        key: 'backup_encryption_passphrase',
        label: 'Encryption passphrase',
        kind: 'secret',
        minLength: 8,
        restart: true,
        setKey: 'backup_encryption_passphrase_set',
        clearKey: 'backup_encryption_passphrase_clear',
      },
    ],
  },
  {
    id: 'telemetry',
    title: 'Telemetry',
    summary: 'How often the node samples itself and how long history is kept.',
    settings: [
      {
        key: 'telemetry_interval_seconds',
        label: 'Sampling interval (seconds)',
        kind: 'int',
        min: 5,
        max: 86400,
        restart: true,
        help: '5 seconds or more.',
      },
      { key: 'telemetry_retention_days', label: 'History retention (days)', kind: 'int', max: 3650, restart: true },
    ],
  },
  {
    id: 'dns',
    title: 'DNS',
    summary: 'Resolver settings, applied when the node starts.',
    settings: [
      { key: 'dns_mesh_server', label: 'Mesh DNS server', kind: 'text', restart: true, help: 'host:port or ip:port; empty clears it.' },
      { key: 'dns_upstream', label: 'Upstream resolver', kind: 'text', restart: true },
      { key: 'dns_mesh_suffixes', label: 'Mesh domain suffixes', kind: 'text', restart: true },
    ],
  },
  {
    id: 'dirs',
    title: 'Directories',
    summary: 'Where the node keeps its files.',
    settings: [
      dir('app_dir', 'Application directory', 'The file manager uses a new value from the next start.'),
      dir('project_root_dir', 'Project root', ''),
      dir('compose_dir', 'Stack directory', 'The stack manager and backups use a new value from the next start.'),
      dir('docker_dir', 'Docker data directory', ''),
      dir('data_dir', 'Data directory', 'Backups use a new value from the next start.'),
      dir('mail_dir', 'Mail directory', 'The mail servers use a new value from the next start.'),
      dir('cert_dir', 'Certificate directory', 'Listener and mail TLS files are read from it at start.'),
      dir('ftp_home', 'FTP home', '', true),
    ],
  },
];

/** Read-only members of the settings document that the form shows but never sends. */
export const fixedSettings = [
  { key: 'port', label: 'HTTP port' },
  { key: 'ftp_passive_start', label: 'FTP passive ports from' },
  { key: 'ftp_passive_end', label: 'FTP passive ports to' },
];

function printable(text: string): boolean {
  return !/[\0\r\n]/.test(text);
}

/**
 * The node's refusal of a list of allowed origins: each comma-separated entry (trailing slashes
 * dropped, empty ones skipped) must be an http or https origin, scheme and host with an
 * optional port and nothing else.
 */
export function corsProblem(list: string): string {
  for (const raw of list.split(',')) {
    const entry = raw.trim().replace(/\/+$/, '');
    if (entry === '') continue;
    if (entry === '*') return 'cors_allowed_origins cannot use wildcard when credentials are enabled';
    let u: URL;
    try {
      u = new URL(entry);
    } catch {
      return `invalid CORS origin: ${entry}`;
    }
    if (u.host === '' || !entry.includes('://')) return `invalid CORS origin: ${entry}`;
    const scheme = u.protocol.replace(/:$/, '');
    if (scheme !== 'http' && scheme !== 'https') return `invalid CORS origin scheme: ${scheme}`;
    if (u.username || u.password || u.search || u.hash || u.pathname !== '/') {
      return 'CORS origin must not include path, query, credentials, or fragment';
    }
  }
  return '';
}

/** The message the server would give for a value, or '' when it would accept it. */
export function settingProblem(def: SettingDef, value: unknown): string {
  const k = def.key;
  switch (def.kind) {
    case 'bool':
      return typeof value === 'boolean' ? '' : `${k} must be a boolean`;
    case 'number':
      return typeof value === 'number' && Number.isFinite(value) ? '' : `${k} must be a number`;
    case 'int': {
      if (typeof value !== 'number' || !Number.isFinite(value)) return `${k} must be a number`;
      if (!Number.isInteger(value)) return `${k} must be an integer`;
      const min = def.min ?? 0;
      if (value < min || value > (def.max ?? Number.MAX_SAFE_INTEGER)) return `${k} must be between ${min} and ${def.max}`;
      return '';
    }
    case 'select':
      return def.options?.includes(String(value ?? '').trim()) ? '' : `${k} must be ${def.options?.join('|')}`;
    case 'dir': {
      const t = String(value ?? '');
      if (t === '') return `${k} is required`;
      if (byteLength(t) > 1024) return `${k} exceeds maximum length of 1024 characters`;
      let decoded: string | null = null;
      try {
        decoded = decodeURIComponent(t.replace(/\+/g, ' '));
      } catch {
        decoded = null;
      }
      if (decoded !== null && decoded.includes('..')) return `${k} contains invalid path sequence: ..`;
      if (t.includes('\0')) return `${k} contains null bytes`;
      if (t.includes('..')) return `${k} contains path traversal sequence (..)`;
      return '';
    }
    case 'secret': {
      const t = String(value ?? '').trim();
      if (t === '') return '';
      if (def.minLength && byteLength(t) < def.minLength) return `${k} must be at least ${def.minLength} characters`;
      if ((def.max && byteLength(t) > def.max) || !printable(t)) return `${k} contains unsupported characters`;
      return '';
    }
    default: {
      if (typeof value !== 'string') return `${k} must be a string`;
      const t = value.trim();
      if (t === '') return def.required ? `${k} is required` : '';
      if ((def.max && byteLength(t) > def.max) || !printable(t)) {
        return def.max ? `${k} must be 1-${def.max} printable characters` : `${k} must be printable`;
      }
      if (k === 'mesh_coordinator_url' && !/^https?:\/\/[^/?#@\s]+/i.test(t)) {
        return 'mesh_coordinator_url must be an absolute http(s) URL';
      }
      if (k === 'cors_allowed_origins') return corsProblem(t);
      return '';
    }
  }
}
