// Views whose content is read from one or more list or status routes and shown as they come.
// An area the node does not offer at all (offers.ts) reads none of them; otherwise each source
// is read on its own, so one missing route never blanks the whole view. The areas themselves
// are entries of the view list.
import { viewList } from './viewList';

export type Paging = 'page' | 'offset' | 'none';

export interface AreaSource {
  /** Heading of the source's section. */
  label: string;
  path: string;
  paging?: Paging;
  /** Fixed query parameters. */
  query?: Record<string, string>;
  /** What the area is called in the "not offered" message. */
  area: string;
  /** A server-sent event stream whose events carry newer versions of the same document. */
  stream?: string;
}

/** What a view with an area entry in viewList.ts reads and says of itself. */
export interface AreaContent {
  /** What the area is called in a sentence ("This node does not offer Docker yet."). */
  noun: string;
  summary: string;
  sources: AreaSource[];
}

export interface Area extends AreaContent {
  /** The view's label. */
  title: string;
}

export const areas: Record<string, Area> = Object.fromEntries(
  viewList.flatMap((v) => (v.area ? [[v.name, { title: v.label, ...v.area }]] : [])),
);

