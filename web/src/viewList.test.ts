import { describe, expect, it } from 'vitest';
import { areas } from './areas';
import { navGroups, navLabel } from './nav';
import { viewList } from './viewList';

describe('the view list', () => {
  it('names each view once and keeps each sidebar group together', () => {
    expect(new Set(viewList.map((v) => v.name)).size).toBe(viewList.length);
    const groupsInOrder = viewList.map((v) => v.group).filter((g, i, all) => all.indexOf(g) === i);
    expect(navGroups.map((g) => g.title)).toEqual(groupsInOrder);
    expect(navGroups.flatMap((g) => g.items.map((i) => i.name))).toEqual(
      [...viewList].sort((a, b) => groupsInOrder.indexOf(a.group) - groupsInOrder.indexOf(b.group)).map((v) => v.name),
    );
  });

  it('gives the areas their view label as title', () => {
    expect(areas.cron.title).toBe('Cron jobs');
    expect(areas.cron.sources.map((s) => s.path)).toEqual(['/api/v1/cron']);
    expect(areas.users).toBeUndefined();
    expect(navLabel('email')).toBe('E-mail');
  });
});
