// Managed databases: list, create with the engine's defaults, start, stop, restart, statistics
// and delete.
import { api } from '../api';
import { arrayOf, num, object, oneOf, optional, str } from '../shape';
import { seg, statusReply, type Call } from './common';

export type Engine = 'postgresql' | 'mysql' | 'mariadb' | 'redis' | 'mongodb';

/** The engines with the port they listen on. */
export const engines: { type: Engine; label: string; port: number }[] = [
  { type: 'postgresql', label: 'PostgreSQL', port: 5432 },
  { type: 'mysql', label: 'MySQL', port: 3306 },
  { type: 'mariadb', label: 'MariaDB', port: 3306 },
  { type: 'redis', label: 'Redis', port: 6379 },
  { type: 'mongodb', label: 'MongoDB', port: 27017 },
];

export interface ManagedDatabase {
  id: string;
  name: string;
  type: Engine;
  method: 'docker' | 'native';
  port: number;
  admin_ui: string;
  username: string;
  data_dir: string;
  owner_id: string;
  status: string;
  created_at: string;
}

export interface DatabaseInput {
  name: string;
  type: Engine;
  method: 'docker' | 'native';
  port: number;
  username: string;
  password: string;
}

export interface DatabaseStats {
  id: string;
  status: string;
  port: number;
  cpu_percent?: number;
  memory_bytes?: number;
  memory_limit?: number;
}

export type DatabaseAction = 'start' | 'stop' | 'restart';

const managedDatabase = object<ManagedDatabase>({
  id: str,
  name: str,
  type: oneOf(...engines.map((e) => e.type)),
  method: oneOf('docker', 'native'),
  port: num,
  admin_ui: str,
  username: str,
  data_dir: str,
  owner_id: str,
  status: str,
  created_at: str,
});
const databaseStatsShape = object<DatabaseStats>({
  id: str,
  status: str,
  port: num,
  cpu_percent: optional(num),
  memory_bytes: optional(num),
  memory_limit: optional(num),
});

export const listDatabases = (o: Call = {}) => api.get('/api/v1/databases', undefined, { ...o, shape: arrayOf(managedDatabase) });
export const createDatabase = (input: DatabaseInput) =>
  api.post('/api/v1/databases', input, {
    shape: object<{ id: string; name: string; type: string; status: string }>({ id: str, name: str, type: str, status: str }),
  });
export const databaseAction = (id: string, action: DatabaseAction) =>
  api.post(`/api/v1/databases/${seg(id)}/${action}`, {}, { shape: statusReply });
export const databaseStats = (id: string) => api.get(`/api/v1/databases/${seg(id)}/stats`, undefined, { shape: databaseStatsShape });
export const deleteDatabase = (id: string) => api.del(`/api/v1/databases/${seg(id)}`, { shape: statusReply });
