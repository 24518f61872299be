// The lists the workloads overview reads besides stacks and projects, typed with the members
// the overview shows; the reads (and their reply checks) are the services, Docker and database
// resources' own. Each is read on its own: a part the node lacks answers 404 and leaves only
// its card empty.
import type { Call } from './common';
import { listDatabases } from './databases';
import { listContainers } from './docker';
import { listServices } from './services';

export interface ServiceSummary {
  id: string;
  name: string;
  type: string;
  /** The supervisor's word for the process ("running", "stopped", ...). */
  svc_status?: string;
  status?: string;
}

export interface ServicePage {
  items: ServiceSummary[];
  total: number;
}

export interface ContainerSummary {
  id: string;
  name: string;
  image: string;
  state: string;
  status?: string;
}

export interface DatabaseSummary {
  id: string;
  name: string;
  type: string;
  status: string;
}

export const listServiceSummaries = (o: Call = {}): Promise<ServicePage> => listServices(1, 100, o);

export const listContainerSummaries = (o: Call = {}): Promise<ContainerSummary[]> => listContainers(o);

export const listDatabaseSummaries = (o: Call = {}): Promise<DatabaseSummary[]> => listDatabases(o);
