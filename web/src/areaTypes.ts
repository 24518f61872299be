// What an area view reads and says: its sources and its words. Shared by the view list, which
// names each area's content, and the areas, which are built from it.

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
