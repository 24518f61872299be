// Node-level status routes: the panel status document, the mesh ingress check, system
// information and figures, and the tail of the panel log.
import { api } from '../api';
import { arrayOf, bool, num, object, optional, recordOf, str, type Fields } from '../shape';
import type { Call } from './common';

/** The node's mesh certificate ("mesh.crt" in the certificate directory). */
export interface MeshCertificate {
  present: boolean;
  key_present: boolean;
  auto_managed: boolean;
  cert_file: string;
  key_file: string;
  ca_file: string;
  /** The following only when the file's first PEM block is a certificate. */
  subject?: string;
  issuer?: string;
  dns_names?: string[] | null;
  ip_addresses?: string[];
  not_before?: string;
  not_after?: string;
  expired?: boolean;
  seconds_until_expiration?: number;
}

export interface MeshIngressStatus {
  enabled: boolean;
  configured: boolean;
  coordinator_url_set: boolean;
  api_token_set: boolean;
  /** The coordinator's certificate is not checked (the insecure-TLS setting). */
  coordinator_insecure_tls: boolean;
  required_scopes: string[];
  peer_id: string;
  address_family: string;
  service_prefix: string;
  ready: boolean;
  activation_hint: string;
  reason: string;
}

export interface PermissionCheck {
  scope: string;
  method: string;
  path: string;
  /** 0 when the coordinator gave no response. */
  status_code: number;
  reachable: boolean;
  authorized: boolean;
  message: string;
}

export interface CheckResult {
  ready: boolean;
  reachable: boolean;
  authorized: boolean;
  checked_at: string;
  required_scopes: string[];
  checks: PermissionCheck[];
  message: string;
}

/** The mesh ingress status with the outcome of a probe, when the node has a client. */
export interface MeshIngressCheck extends MeshIngressStatus {
  checked: boolean;
  reachable?: boolean;
  authorized?: boolean;
  check?: CheckResult;
}

export interface PanelStatus {
  bind_target: string;
  bind_host: string;
  http_addr: string;
  mesh_only_effective: boolean;
  ingress_model: string;
  tls_enabled: boolean;
  mtls_mode: string;
  config_file: string;
  config_file_loaded: boolean;
  capabilities: Record<string, boolean>;
  certificates: MeshCertificate;
  mesh_ingress: MeshIngressStatus;
  version: string;
  update: {
    current: string;
    available: boolean;
    latest?: string;
    channel?: string;
    checked_at?: string;
    /** Update checks are switched off: `checked_at` is then no check, only the checker's turn. */
    checks_off?: boolean;
  };
}

export interface SystemInfo {
  hostname: string;
  runtime_version: string;
  os: string;
  arch: string;
  num_cpu: number;
  num_threads: number;
  uptime: string;
  docker: { available: boolean };
  smtp: { available: boolean };
  imap: { available: boolean };
  ftp: { available: boolean };
}

export interface DiskEntry {
  name: string;
  reads: number;
  writes: number;
  read_sectors: number;
  write_sectors: number;
}

export interface SystemMetrics {
  memory: { alloc_mb: number; total_alloc_mb: number; sys_mb: number; num_gc: number; heap_objects: number };
  cpu: { num_threads: number };
  disk: { disks?: DiskEntry[]; error?: string };
  network: { interfaces?: Record<string, { rx_bytes: number; tx_bytes: number }>; error?: string };
}

export interface LogTail {
  lines: string[];
  count: number;
}

const certificate = object<MeshCertificate>({
  present: bool,
  key_present: bool,
  auto_managed: bool,
  cert_file: str,
  key_file: str,
  ca_file: str,
  subject: optional(str),
  issuer: optional(str),
  dns_names: optional(arrayOf(str)),
  ip_addresses: optional(arrayOf(str)),
  not_before: optional(str),
  not_after: optional(str),
  expired: optional(bool),
  seconds_until_expiration: optional(num),
});

const meshIngressFields: Fields<MeshIngressStatus> = {
  enabled: bool,
  configured: bool,
  coordinator_url_set: bool,
  api_token_set: bool,
  coordinator_insecure_tls: bool,
  required_scopes: arrayOf(str),
  peer_id: str,
  address_family: str,
  service_prefix: str,
  ready: bool,
  activation_hint: str,
  reason: str,
};

const permissionCheck = object<PermissionCheck>({
  scope: str,
  method: str,
  path: str,
  status_code: num,
  reachable: bool,
  authorized: bool,
  message: str,
});

const meshIngressCheck = object<MeshIngressCheck>({
  ...meshIngressFields,
  checked: bool,
  reachable: optional(bool),
  authorized: optional(bool),
  check: optional(
    object<CheckResult>({
      ready: bool,
      reachable: bool,
      authorized: bool,
      checked_at: str,
      required_scopes: arrayOf(str),
      checks: arrayOf(permissionCheck),
      message: str,
    }),
  ),
});

const panelStatus = object<PanelStatus>({
  bind_target: str,
  bind_host: str,
  http_addr: str,
  mesh_only_effective: bool,
  ingress_model: str,
  tls_enabled: bool,
  mtls_mode: str,
  config_file: str,
  config_file_loaded: bool,
  capabilities: recordOf(bool),
  certificates: certificate,
  mesh_ingress: object<MeshIngressStatus>(meshIngressFields),
  version: str,
  update: object<PanelStatus['update']>({
    current: str,
    available: bool,
    latest: optional(str),
    channel: optional(str),
    checked_at: optional(str),
    checks_off: optional(bool),
  }),
});

const available = object<{ available: boolean }>({ available: bool });
const systemInfo = object<SystemInfo>({
  hostname: str,
  runtime_version: str,
  os: str,
  arch: str,
  num_cpu: num,
  num_threads: num,
  uptime: str,
  docker: available,
  smtp: available,
  imap: available,
  ftp: available,
});

type Figures<K extends keyof SystemMetrics> = SystemMetrics[K];
const systemMetrics = object<SystemMetrics>({
  memory: object<Figures<'memory'>>({
    alloc_mb: num,
    total_alloc_mb: num,
    sys_mb: num,
    num_gc: num,
    heap_objects: num,
  }),
  cpu: object<Figures<'cpu'>>({ num_threads: num }),
  disk: object<Figures<'disk'>>({
    disks: optional(
      arrayOf(
        object<DiskEntry>({ name: str, reads: num, writes: num, read_sectors: num, write_sectors: num }),
      ),
    ),
    error: optional(str),
  }),
  network: object<Figures<'network'>>({
    interfaces: optional(recordOf(object<{ rx_bytes: number; tx_bytes: number }>({ rx_bytes: num, tx_bytes: num }))),
    error: optional(str),
  }),
});

const logTail = object<LogTail>({ lines: arrayOf(str), count: num });

export const getPanelStatus = (o: Call = {}) =>
  api.get('/api/v1/system/panel', undefined, { ...o, shape: panelStatus });

/** Probes the coordinator with the node's token (administrators only). */
export const checkMeshIngress = (o: Call = {}) =>
  api.get('/api/v1/system/mesh-ingress/check', undefined, { ...o, shape: meshIngressCheck });

export const getSystemInfo = (o: Call = {}) => api.get('/api/v1/system/info', undefined, { ...o, shape: systemInfo });

export const getSystemMetrics = (o: Call = {}) =>
  api.get('/api/v1/system/metrics', undefined, { ...o, shape: systemMetrics });

/** The last `lines` (1 to 1000) non-empty lines of the panel log, oldest first. */
export const getSystemLogs = (lines: number, o: Call = {}) =>
  api.get('/api/v1/system/logs', { lines }, { ...o, shape: logTail });
