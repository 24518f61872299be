// Every area as the administrator meets it, at a desktop's and a phone's size: no view is wider
// than the screen, and axe-core finds no violation of its WCAG rules.
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

export const title = 'every view fits a phone screen and passes axe-core';

const here = dirname(fileURLToPath(import.meta.url));
const require = createRequire(join(here, '..', '..', '..', 'web', 'package.json'));
// Evaluated from outside the page, which the page's content policy does not govern.
const axeSource = readFileSync(require.resolve('axe-core/axe.min.js'), 'utf8');

// Route and heading of each view (aliases left out).
const views = [
  ['overview', 'Overview'], ['observability', 'Observability'], ['operations', 'Operations'],
  ['events', 'Events'], ['workloads', 'Workloads'], ['projects', 'Projects'], ['services', 'Services'],
  ['stacks', 'Stacks'], ['docker', 'Docker'], ['databases', 'Databases'], ['domains', 'Domains'],
  ['email', 'E-mail'], ['webmail', 'Webmail'], ['files', 'Files'], ['ftp', 'FTP'], ['cron', 'Cron jobs'],
  ['network', 'Network'], ['fleet', 'Fleet'], ['security', 'Security'], ['policy', 'Policy'],
  ['certificates', 'Certificates'], ['audit', 'Audit trail'], ['users', 'Users'], ['settings', 'Settings'],
];

// Waits until the view has settled: no spinner or "Loading" state left.
async function settled(page) {
  await page
    .waitForFunction(() => !document.querySelector('.spinner, [aria-busy="true"]') && !document.body.innerText.includes('checking…'), null, {
      timeout: 15000,
    })
    .catch(() => {});
}

async function axe(page) {
  if (!(await page.evaluate(() => typeof window.axe === 'object'))) await page.evaluate(axeSource);
  return page.evaluate(async () => {
    const r = await window.axe.run(document, { runOnly: { type: 'tag', values: ['wcag2a', 'wcag2aa', 'wcag21aa', 'best-practice'] } });
    return r.violations.map((v) => `${v.id} (${v.nodes.length}): ${v.nodes.slice(0, 2).map((n) => n.target.join(' ')).join(' | ')}`);
  });
}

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
