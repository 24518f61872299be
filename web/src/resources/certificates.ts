// The certificate document and the management gateway's certificate state.
import { api } from '../api';
import type { Call } from './common';

export interface CertItem {
  id: string;
  name: string;
  scope: string;
  subject: string | null;
  present: boolean | null;
  cert_file: string | null;
  key_file: string | null;
  not_after: string | null;
  tls_active: boolean | null;
  mtls_mode: string | null;
  status: string;
}

export interface CertificateDoc {
  items: CertItem[];
  summary: { count: number; tls_enabled: boolean | null; mtls_mode: string | null };
}

export type GatewayState = Record<string, unknown>;

export const getCertificates = (o: Call = {}) =>
  api.get<CertificateDoc>('/api/v1/certificates', undefined, o);

export const getGateway = (o: Call = {}) =>
  api.get<GatewayState>('/api/v1/management/gateway', undefined, o);

/** The gateway's CA certificate as a PEM download (a link, not a JSON call). */
export const gatewayCaURL = '/api/v1/management/gateway/ca.pem';
