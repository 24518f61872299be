// What every resource function takes and what paged replies share. A resource function names
// one route of the node's API and its reply type; views call these instead of writing paths.
import type { RequestOptions } from '../api';

/** Options a caller may pass to any resource function: a signal that cancels the request. */
export type Call = Pick<RequestOptions, 'signal'>;

/** The paging block of lists paged by offset (audit trail, event feed). */
export interface OffsetPage {
  offset: number;
  limit: number;
  returned: number;
  total: number;
}

/** Percent-encodes one path segment (an identifier that goes into a route). */
export const seg = (id: string): string => encodeURIComponent(id);
