// Views whose content is read from one or more list or status routes and shown as they come.
// An area the node does not offer at all (offers.ts) reads none of them; otherwise each source
// is read on its own, so one missing route never blanks the whole view. The areas themselves
// are entries of the view list.
import type { AreaContent } from './areaTypes';
import { viewList } from './viewList';

export type { AreaContent, AreaSource, Paging } from './areaTypes';

export interface Area extends AreaContent {
  /** The view's label. */
  title: string;
}

export const areas: Record<string, Area> = Object.fromEntries(
  viewList.flatMap((v) => (v.area ? [[v.name, { title: v.label, ...v.area }]] : [])),
);

