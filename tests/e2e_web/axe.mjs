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

// The sizes every view is walked at: a desktop's and a phone's.
export const sizes = [[1366, 768], [390, 844]];

// Where a view breaks its layout: the page wider than the viewport, or a button (or link drawn
// as one) that lies outside the card holding it, as a long unbroken value pushes them out.
export async function layoutProblems(page, width) {
  return page.evaluate((width) => {
    const out = [];
    const wide = document.documentElement.scrollWidth;
    if (wide > width) out.push(`the page is ${wide}px wide`);
    for (const card of document.querySelectorAll('.card')) {
      const box = card.getBoundingClientRect();
      if (box.width === 0) continue;
      for (const b of card.querySelectorAll('button, .btn')) {
        const r = b.getBoundingClientRect();
        if (r.width === 0 || b.closest('.sr-only')) continue;
        if (r.left < box.left - 1 || r.right > box.right + 1) {
          const head = card.querySelector('h2, h3')?.textContent?.trim() ?? card.className;
          out.push(`"${b.textContent.trim()}" lies outside its card "${head}" (${Math.round(r.left)}–${Math.round(r.right)} of ${Math.round(box.left)}–${Math.round(box.right)})`);
          break;
        }
      }
    }
    return out;
  }, width);
}

// Walks the views at each size: the layout as above, and axe-core in the light and the dark
// scheme. `open(route, heading, width)` opens one view. Answers one line per problem found.
export async function walkViews(page, open, list = views) {
  const problems = [];
  try {
    for (const [width, height] of sizes) {
      await page.setViewportSize({ width, height });
      for (const [route, heading] of list) {
        await page.emulateMedia({ colorScheme: 'light' });
        await open(route, heading, width);
        await settled(page);
        for (const p of await layoutProblems(page, width)) problems.push(`${route} at ${width}px: ${p}`);
        for (const scheme of ['light', 'dark']) {
          await page.emulateMedia({ colorScheme: scheme });
          // Colours ease into the new scheme: axe reads them once the transitions have ended.
          await page.waitForFunction(() => document.getAnimations().every((a) => a.playState !== 'running'), null, { timeout: 5000 }).catch(() => {});
          for (const v of await axe(page)) problems.push(`${route} at ${width}px, ${scheme}: ${v}`);
        }
      }
    }
  } finally {
    await page.emulateMedia({ colorScheme: 'light' });
    await page.setViewportSize({ width: 1280, height: 900 });
  }
  return problems;
}
