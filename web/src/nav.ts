// The sidebar's groups of views, in the view list's order.
import { viewList } from './viewList';

export interface NavItem {
  name: string;
  label: string;
  icon: string;
}

export interface NavGroup {
  title: string;
  items: NavItem[];
}

export const navGroups: NavGroup[] = [];
for (const { name, label, icon, group } of viewList) {
  let g = navGroups.find((n) => n.title === group);
  if (!g) navGroups.push((g = { title: group, items: [] }));
  g.items.push({ name, label, icon });
}

export function navLabel(name: string): string {
  return viewList.find((v) => v.name === name)?.label ?? name;
}
