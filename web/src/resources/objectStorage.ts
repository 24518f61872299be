// Object storage of the mesh: the integration's status, buckets with their usage and quota,
// and application credentials, all through the node's provisioning client.
import { api } from '../api';
import { bool, num, object, optional, str } from '../shape';
import { seg, statusReply, type Call } from './common';

export interface StorageStatus {
  configured: boolean;
  endpoint?: string;
  status: string;
  message?: string;
  /** The service's own health report; its other members (storage, resources, ...) pass unread. */
  health?: { status: string; version?: string; region?: string };
}

export interface AppCredentials {
  access_key_id: string;
  secret_access_key: string;
  session_token?: string;
  expires_at: string;
  scope: string;
  bucket_name: string;
  created_at: string;
}

export interface ProvisionInput {
  app_id: string;
  bucket_name: string;
  region?: string;
  quota?: { enabled: boolean; max_size?: number; max_objects?: number };
  versioning?: boolean;
  generate_credentials?: boolean;
  ttl_hours?: number;
}

export interface ProvisionReply {
  success: boolean;
  bucket_name: string;
  app_id: string;
  region: string;
  created_at: string;
  credentials?: AppCredentials;
  message?: string;
}

export interface UsageReport {
  app_id: string;
  bucket_name: string;
  storage_used_bytes: number;
  object_count: number;
  quota_limit_bytes?: number;
  quota_used_percent?: number;
  last_modified: string;
  report_time: string;
}

const storageStatus = object<StorageStatus>({
  configured: bool,
  endpoint: optional(str),
  status: str,
  message: optional(str),
  health: optional(
    object<NonNullable<StorageStatus['health']>>({ status: str, version: optional(str), region: optional(str) }),
  ),
});

const credentials = object<AppCredentials>({
  access_key_id: str,
  secret_access_key: str,
  session_token: optional(str),
  expires_at: str,
  scope: str,
  bucket_name: str,
  created_at: str,
});

const provisionReply = object<ProvisionReply>({
  success: bool,
  bucket_name: str,
  app_id: str,
  region: str,
  created_at: str,
  credentials: optional(credentials),
  message: optional(str),
});

const usageReport = object<UsageReport>({
  app_id: str,
  bucket_name: str,
  storage_used_bytes: num,
  object_count: num,
  quota_limit_bytes: optional(num),
  quota_used_percent: optional(num),
  last_modified: str,
  report_time: str,
});

const success = object<{ success: boolean }>({ success: bool });
const issued = object<{ success: boolean; credentials: AppCredentials }>({ success: bool, credentials });

const base = '/api/v1/storage/tq3';
export const getStorageStatus = (o: Call = {}) => api.get(`${base}/status`, undefined, { ...o, shape: storageStatus });
export const provisionBucket = (input: ProvisionInput) => api.post(`${base}/buckets`, input, { shape: provisionReply });
export const deprovisionBucket = (app_id: string, bucket_name: string, force = false) =>
  api.del(`${base}/buckets`, { json: { app_id, bucket_name, force }, shape: success });
export const getBucketUsage = (bucket: string, app_id: string, o: Call = {}) =>
  api.get(`${base}/buckets/${seg(bucket)}/usage`, { app_id }, { ...o, shape: usageReport });
export const setBucketQuota = (bucket: string, max_size: number, max_objects: number) =>
  api.put(`${base}/buckets/${seg(bucket)}/quota`, { enabled: true, max_size, max_objects }, { shape: statusReply });
export const createCredentials = (app_id: string, bucket_name: string, ttl_hours?: number) =>
  api.post(`${base}/credentials`, { app_id, bucket_name, ttl_hours }, { shape: issued });
export const revokeCredentials = (accessKey: string) =>
  api.del(`${base}/credentials/${seg(accessKey)}`, { shape: statusReply });
