// The certificate document and the management gateway's certificate state.
import { api } from '../api';
import { any, arrayOf, bool, nullable, num, object, recordOf, str } from '../shape';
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

const text = nullable(str);
const flag = nullable(bool);
const certificateDoc = object<CertificateDoc>({
  items: arrayOf(
    object<CertItem>({
      id: str,
      name: str,
      scope: str,
      subject: text,
      present: flag,
      cert_file: text,
      key_file: text,
      not_after: text,
      tls_active: flag,
      mtls_mode: text,
      status: str,
    }),
  ),
  summary: object<CertificateDoc['summary']>({ count: num, tls_enabled: flag, mtls_mode: text }),
});

export const getCertificates = (o: Call = {}) =>
  api.get('/api/v1/certificates', undefined, { ...o, shape: certificateDoc });

export const getGateway = (o: Call = {}) =>
  api.get('/api/v1/management/gateway', undefined, { ...o, shape: recordOf(any) });

/** The gateway's CA certificate as a PEM download (a link, not a JSON call). */
export const gatewayCaURL = '/api/v1/management/gateway/ca.pem';
