// What every resource function takes and what paged replies share. A resource function names
// one route of the node's API and its reply type; views call these instead of writing paths.
import type { RequestOptions } from '../api';
import { arrayOf, num, object, str, type Shape } from '../shape';

/** Options a caller may pass to any resource function: a signal that cancels the request. */
export type Call = Pick<RequestOptions, 'signal'>;

/** The paging block of lists paged by offset (audit trail, event feed). */
export interface OffsetPage {
  offset: number;
  limit: number;
  returned: number;
  total: number;
}

export const offsetPageShape = object<OffsetPage>({ offset: num, limit: num, returned: num, total: num });

/** The reply of a delete or an action that only reports how it went ({status: "deleted"}). */
export const statusReply = object<{ status: string }>({ status: str });

/** A list reply paged by page number: the items and where they stand in the whole list. */
export function pageOf<I>(item: Shape<I>): Shape<{ items: I[]; total: number; page: number; per_page: number }> {
  return object({ items: arrayOf(item), total: num, page: num, per_page: num });
}

/** Percent-encodes one path segment (an identifier that goes into a route). */
export const seg = (id: string): string => encodeURIComponent(id);
