// Node-level status routes: the panel status document, the mesh ingress check, system
// information and figures, and the tail of the panel log.
import { api } from '../api';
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
  update: { current: string; available: boolean; latest?: string; channel?: string; checked_at?: string };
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

export const getPanelStatus = (o: Call = {}) =>
  api.get<PanelStatus>('/api/v1/system/panel', undefined, o);

/** Probes the coordinator with the node's token (administrators only). */
export const checkMeshIngress = (o: Call = {}) =>
  api.get<MeshIngressCheck>('/api/v1/system/mesh-ingress/check', undefined, o);

export const getSystemInfo = (o: Call = {}) => api.get<SystemInfo>('/api/v1/system/info', undefined, o);

export const getSystemMetrics = (o: Call = {}) =>
  api.get<SystemMetrics>('/api/v1/system/metrics', undefined, o);

/** The last `lines` (1 to 1000) non-empty lines of the panel log, oldest first. */
export const getSystemLogs = (lines: number, o: Call = {}) =>
  api.get<LogTail>('/api/v1/system/logs', { lines }, o);
