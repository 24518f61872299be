// Node-level status routes.
import { api } from '../api';
import type { Call } from './common';

/** The panel status; only the transport members are read here. */
export interface PanelStatus {
  tls_enabled?: boolean;
  mtls_mode?: string;
  [key: string]: unknown;
}

export const getPanelStatus = (o: Call = {}) =>
  api.get<PanelStatus>('/api/v1/system/panel', undefined, o);
