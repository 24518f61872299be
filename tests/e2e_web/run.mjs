// Browser checks of the embedded web application against a running node, with Debian's
// Chromium driven through playwright-core (installed with the web application's packages).
//
//   VT_BASE_URL=http://127.0.0.1:8080 VT_ADMIN_USER=admin VT_ADMIN_PASSWORD=... \
//     node tests/e2e_web/run.mjs
//
// The node is started and stopped by the caller. Only loopback addresses are accepted as the
// base URL. Without credentials only the signed-out checks run. The node allows 5 login
// attempts a minute per address, so the signed-in checks share one session, signed in once,
// and the check that signs out runs last. Ends with "N passed, N failed".
import { mkdtempSync, rmSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const require = createRequire(join(here, '..', '..', 'web', 'package.json'));
const { chromium } = require('playwright-core');

const baseURL = (process.env.VT_BASE_URL || 'http://127.0.0.1:8080').replace(/\/+$/, '');
const user = process.env.VT_ADMIN_USER || '';
const password = process.env.VT_ADMIN_PASSWORD || '';
const executablePath = process.env.VT_CHROMIUM || '/usr/bin/chromium';
const timeout = Number(process.env.VT_E2E_TIMEOUT_MS || 15000);

function isLoopback(url) {
  const host = new URL(url).hostname.replace(/^\[|\]$/g, '');
  return host === 'localhost' || host === '::1' || /^127(\.\d{1,3}){3}$/.test(host);
}

if (!isLoopback(baseURL)) {
  console.error(`refusing to test ${baseURL}: only loopback addresses are allowed`);
  process.exit(2);
}

const checks = [];
function check(name, fn, { needsLogin = false } = {}) {
  checks.push({ name, fn, needsLogin });
}

async function signIn(page) {
  await page.goto(`${baseURL}/#/login`);
  await page.fill('input[name=username]', user);
  await page.fill('input[name=password]', password);
  await page.click('button[type=submit]');
  await page.waitForSelector('.shell h1');
}

check('the index document loads the application', async (page) => {
  const res = await page.goto(`${baseURL}/`);
  if (!res || res.status() !== 200) throw new Error(`status ${res?.status()}`);
  if ((await page.title()) !== 'Vantrell') throw new Error(`title ${await page.title()}`);
  await page.waitForSelector('#app > *');
});

check('signed out, a deep link opens the login view', async (page) => {
  await page.goto(`${baseURL}/#/users`);
  await page.waitForSelector('input[name=username]');
  if (!page.url().includes('#/login')) throw new Error(`at ${page.url()}`);
});

check('a wrong password shows the server message', async (page) => {
  await page.goto(`${baseURL}/#/login`);
  await page.fill('input[name=username]', user || 'nobody');
  await page.fill('input[name=password]', 'not-the-password');
  await page.click('button[type=submit]');
  const text = await (await page.waitForSelector('.login-card .notice-bad')).textContent();
  if (!text?.trim()) throw new Error('no message');
});

check(
  'signing in opens the overview with the health report',
  async (page) => {
    await signIn(page);
    await page.waitForSelector('text=Node status');
  },
  { needsLogin: true },
);

check(
  'the users view lists the signed-in administrator',
  async (page) => {
    await page.goto(`${baseURL}/#/users`);
    await page.waitForSelector(`.table >> text=${user}`);
  },
  { needsLogin: true },
);

check(
  'signing out returns to the login view',
  async (page) => {
    await page.goto(`${baseURL}/#/overview`);
    await page.click('button[aria-label="Sign out"]');
    await page.waitForSelector('input[name=username]');
  },
  { needsLogin: true },
);

const profile = mkdtempSync(join(tmpdir(), 'vt-e2e-web-'));
const context = await chromium.launchPersistentContext(profile, {
  executablePath,
  headless: true,
  args: [
    '--headless',
    '--no-sandbox',
    '--disable-gpu',
    '--disable-quic',
    '--no-first-run',
    '--disable-background-networking',
    '--disable-component-update',
    '--disable-sync',
  ],
  viewport: { width: 1280, height: 900 },
});
context.setDefaultTimeout(timeout);

let passed = 0;
let failed = 0;
let skipped = 0;
try {
  for (const c of checks) {
    if (c.needsLogin && !(user && password)) {
      skipped++;
      console.log(`SKIP ${c.name} (no VT_ADMIN_USER / VT_ADMIN_PASSWORD)`);
      continue;
    }
    // Signed-out checks start without cookies; signed-in ones keep the session of the first.
    if (!c.needsLogin) await context.clearCookies();
    const page = await context.newPage();
    try {
      await c.fn(page);
      passed++;
      console.log(`PASS ${c.name}`);
    } catch (err) {
      failed++;
      console.log(`FAIL ${c.name}: ${err instanceof Error ? err.message : err}`);
    } finally {
      await page.close();
    }
  }
} finally {
  await context.close();
  rmSync(profile, { recursive: true, force: true });
}

console.log(`${passed} passed, ${failed} failed, ${skipped} skipped`);
process.exit(failed === 0 ? 0 : 1);
