// Every area as the administrator meets it, at a desktop's and a phone's size, with the long
// unbroken values the run seeded: no view is wider than the screen, no button lies outside its
// card, and axe-core finds no violation of its WCAG rules in the light or the dark scheme.
import { walkViews } from '../axe.mjs';

export const title = 'every view fits a phone and a desktop screen and passes axe-core in light and dark';

export default async function ({ page, shot, expect, openView }) {
  const problems = await walkViews(page, async (route, heading, width) => {
    await openView(route, heading);
    if (width < 400) await shot(`phone-${route}`);
  });
  expect(problems.length === 0, `\n  ${problems.join('\n  ')}`);
}
