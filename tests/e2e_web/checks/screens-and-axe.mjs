// Every area as the administrator meets it, at a desktop's and a phone's size: no view is wider
// than the screen, and axe-core finds no violation of its WCAG rules.
import { axe, settled, views } from '../axe.mjs';

export const title = 'every view fits a phone screen and passes axe-core';

export default async function ({ page, shot, expect, openView }) {
  const problems = [];
  for (const [width, height] of [[1440, 900], [390, 844]]) {
    await page.setViewportSize({ width, height });
    for (const [route, heading] of views) {
      await openView(route, heading);
      await settled(page);
      const wide = await page.evaluate(() => document.documentElement.scrollWidth);
      if (wide > width) problems.push(`${route} at ${width}px is ${wide}px wide`);
      for (const v of await axe(page)) problems.push(`${route} at ${width}px: ${v}`);
      if (width < 400) await shot(`phone-${route}`);
    }
  }
  await page.setViewportSize({ width: 1280, height: 900 });
  expect(problems.length === 0, `\n  ${problems.join('\n  ')}`);
}
