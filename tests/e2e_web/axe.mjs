// What the browser checks share about the views: each view's route and heading, waiting until a
// view has settled, and axe-core's findings on the page (evaluated from outside the page, which
// the page's content policy does not govern).
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const require = createRequire(join(here, '..', '..', 'web', 'package.json'));
const axeSource = readFileSync(require.resolve('axe-core/axe.min.js'), 'utf8');

// Route and heading of each view (aliases left out), in the navigation's order.
export const views = [
  ['overview', 'Overview'], ['observability', 'Observability'], ['operations', 'Operations'],
  ['events', 'Events'], ['workloads', 'Workloads'], ['projects', 'Projects'], ['services', 'Services'],
  ['stacks', 'Stacks'], ['docker', 'Docker'], ['databases', 'Databases'], ['domains', 'Domains'],
  ['email', 'E-mail'], ['webmail', 'Webmail'], ['files', 'Files'], ['ftp', 'FTP'], ['cron', 'Cron jobs'],
  ['network', 'Network'], ['fleet', 'Fleet'], ['security', 'Security'], ['policy', 'Policy'],
  ['certificates', 'Certificates'], ['audit', 'Audit trail'], ['users', 'Users'], ['settings', 'Settings'],
];

// Waits until the view has settled: no spinner or "Loading" state left.
export async function settled(page) {
  await page
    .waitForFunction(() => !document.querySelector('.spinner, [aria-busy="true"]') && !document.body.innerText.includes('checking…'), null, {
      timeout: 15000,
    })
    .catch(() => {});
}

// axe-core's violations of its WCAG and best-practice rules, one line each.
export async function axe(page) {
  if (!(await page.evaluate(() => typeof window.axe === 'object'))) await page.evaluate(axeSource);
  return page.evaluate(async () => {
    const r = await window.axe.run(document, { runOnly: { type: 'tag', values: ['wcag2a', 'wcag2aa', 'wcag21aa', 'best-practice'] } });
    return r.violations.map((v) => `${v.id} (${v.nodes.length}): ${v.nodes.slice(0, 2).map((n) => n.target.join(' ')).join(' | ')}`);
  });
}
