// Object storage of the mesh: the integration's status, buckets with their usage and quota,
// and application credentials, all through the node's provisioning client.
import { api } from '../api';
import { seg, type Call } from './common';

export interface StorageStatus {
  configured: boolean;
  endpoint?: string;
  status: string;
  message?: string;
  health?: { status: string; version?: string; region?: string; storage?: Record<string, unknown>; resources?: Record<string, unknown> };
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

const base = '/api/v1/storage/tq3';
export const getStorageStatus = (o: Call = {}) => api.get<StorageStatus>(`${base}/status`, undefined, o);
export const provisionBucket = (input: ProvisionInput) => api.post<ProvisionReply>(`${base}/buckets`, input);
export const deprovisionBucket = (app_id: string, bucket_name: string, force = false) =>
  api.del<{ success: boolean }>(`${base}/buckets`, { json: { app_id, bucket_name, force } });
export const getBucketUsage = (bucket: string, app_id: string, o: Call = {}) =>
  api.get<UsageReport>(`${base}/buckets/${seg(bucket)}/usage`, { app_id }, o);
export const setBucketQuota = (bucket: string, max_size: number, max_objects: number) =>
  api.put<{ status: string }>(`${base}/buckets/${seg(bucket)}/quota`, { enabled: true, max_size, max_objects });
export const createCredentials = (app_id: string, bucket_name: string, ttl_hours?: number) =>
  api.post<{ success: boolean; credentials: AppCredentials }>(`${base}/credentials`, { app_id, bucket_name, ttl_hours });
export const revokeCredentials = (accessKey: string) => api.del<{ status: string }>(`${base}/credentials/${seg(accessKey)}`);
