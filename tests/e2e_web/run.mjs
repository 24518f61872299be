// Browser checks of the embedded web application against a running node, with Debian's
// Chromium driven through playwright-core (installed with the web application's packages).
//
//   VT_BASE_URL=http://127.0.0.1:8080 VT_ADMIN_USER=admin VT_ADMIN_PASSWORD=... \
//   VT_CONFIG_FILE=/path/to/vantrell.env VT_MAIL_DIR=/path/to/mail VT_SCREENSHOTS=/path/to/dir \
//     node tests/e2e_web/run.mjs
//
// The node is started and stopped by the caller (tests/e2e_web/launch.py does both). Only
// loopback addresses are accepted as the base URL. Without credentials only the signed-out
// checks run; without VT_CONFIG_FILE the environment file is not read. With VT_SCREENSHOTS set,
// every view visited is saved there as a numbered PNG.
// VT_MAIL_DIR names the node's mail directory, where the webmail check delivers a message as the
// node's own delivery would.
//
// The checks run in order as one administrator's visit and then one operator's and one viewer's:
// sign in with the administrator password, the overview, create an operator and a viewer,
// change the site name and see it kept (reload, environment file), find the changes in the audit
// trail, sign out; then sign in as the new operator and as the new viewer, each finding exactly
// the views their role may open in the navigation, the others turned away by the router with a
// sentence that says why, every view they can open walked at a phone's and a desktop's size
// (nothing wider than the screen, no button outside its card, with the long unbroken values the
// administrator seeded) and axe-core without a finding in the light and the dark scheme, and the
// settings read only, and sign out. The node allows 5 login attempts a minute per address; this
// run makes 4 (5 with added checks), and a sign-in the node refuses for that reason is tried
// again once the minute allows it.
// A failed step that later steps need skips the rest of its visit.
//
// Then every file in tests/e2e_web/checks/*.mjs runs, in file-name order, in a third visit: the
// administrator signs in once more (the run's fourth login) and each check gets a new page of
// that session. A check file looks like
//
//   export const title = 'the cron view lists a new job';   // optional; else the file name
//   export default async function (ctx) {
//     await ctx.openView('cron', 'Cron jobs');
//     ctx.expect(await ctx.page.locator('.table').count() === 1, 'no job table');
//     await ctx.shot('cron');
//   }
//
// where ctx holds
//   page      a new playwright page, signed in as the administrator (closed after the check)
//   baseURL   the node's base URL ("http://127.0.0.1:PORT")
//   admin     the administrator's credentials, { name, password }
//   shot(n)   saves a full-page screenshot named n (numbered, when VT_SCREENSHOTS is set)
//   expect(cond, message)        fails the check with message unless cond holds
//   openView(route, heading)     opens "#/route" and waits for its page heading
//   api(method, path, body)      a JSON request from the page with the session's CSRF token,
//                                answering { status, body } (body null unless JSON)
// A check must not sign out or sign in (the node allows 5 logins a minute per address), should
// send at most 20 changing requests (the node allows 60 a minute per address, and the run starts
// a check only when the minute behind it leaves that much room) and should leave the node usable
// for the checks after it. An uncaught error in the page fails the check. Ends with
// "N passed, N failed, N skipped".
import { mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync } from 'node:fs';
import { randomBytes } from 'node:crypto';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { views, walkViews } from './axe.mjs';
import { longNames, removeLongValues, seedLongValues } from './long-values.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const require = createRequire(join(here, '..', '..', 'web', 'package.json'));
const { chromium } = require('playwright-core');

const baseURL = (process.env.VT_BASE_URL || 'http://127.0.0.1:8080').replace(/\/+$/, '');
const admin = { name: process.env.VT_ADMIN_USER || '', password: process.env.VT_ADMIN_PASSWORD || '' };
const configFile = process.env.VT_CONFIG_FILE || '';
const shotDir = process.env.VT_SCREENSHOTS || '';
const executablePath = process.env.VT_CHROMIUM || '/usr/bin/chromium';
// Each wait ends once its element is there; the default leaves room for a busy machine.
const timeout = Number(process.env.VT_E2E_TIMEOUT_MS || 60000);

// A fresh operator per run, so the checks can run again against the same node.
const suffix = randomBytes(3).toString('hex');
const operator = { name: `operator-${suffix}`, password: `Op-${suffix}-Pass-2026!` };
const viewer = { name: `viewer-${suffix}`, password: `Vw-${suffix}-Pass-2026!` };
// The views that the node's operators and viewers may not open: user management, and the two
// views whose routes take the administrator role.
const adminOnly = [['users', 'Users'], ['audit', 'Audit trail'], ['certificates', 'Certificates']];
// How long a sign-in waits for the node's per-address login limit (5 a minute) to allow it.
const loginLimitWait = 75000;
const siteName = `Edge node ${suffix}`;

function isLoopback(url) {
  const host = new URL(url).hostname.replace(/^\[|\]$/g, '');
  return host === 'localhost' || host === '::1' || /^127(\.\d{1,3}){3}$/.test(host);
}

if (!isLoopback(baseURL)) {
  console.error(`refusing to test ${baseURL}: only loopback addresses are allowed`);
  process.exit(2);
}
if (shotDir) mkdirSync(shotDir, { recursive: true });

let shotCount = 0;
async function shot(page, name) {
  if (!shotDir) return;
  shotCount++;
  const file = join(shotDir, `${String(shotCount).padStart(2, '0')}-${name}.png`);
  await page.screenshot({ path: file, fullPage: true });
}

function expect(cond, message) {
  if (!cond) throw new Error(message);
}

// Steps: `visit` names the session a step belongs to ('' for signed-out checks, which start
// without cookies); `gate` marks a step the rest of its visit depends on.
const steps = [];
function step(name, fn, { visit = '', gate = false } = {}) {
  steps.push({ name, fn, visit, gate });
}

// Signs in through the login form; the application opens the overview, which names the user.
// A refusal for too many attempts from this address is tried again until the limit allows.
async function signIn(page, who, role) {
  // The first page asks nothing the role may not read (a refusal is a report in the console).
  const refused = [];
  page.on('response', (res) => {
    if (res.status() === 403 && new URL(res.url()).pathname.startsWith('/api/')) refused.push(new URL(res.url()).pathname);
  });
  const deadline = Date.now() + loginLimitWait;
  for (let attempt = 0; ; attempt++) {
    await page.goto(`${baseURL}/#/login`);
    // A fresh page, so the refusal of the attempt before is not taken for this one's.
    if (attempt > 0) await page.reload();
    await page.fill('input[name=username]', who.name);
    await page.fill('input[name=password]', who.password);
    await page.click('button[type=submit]');
    const outcome = await page.waitForSelector('.page-header h1:text-is("Overview"), .login-card .notice-bad');
    const refusal = (await outcome.evaluate((e) => (e.matches('.notice-bad') ? e.textContent : null)))?.trim();
    if (!refusal) break;
    expect(refusal.startsWith('too many login attempts') && Date.now() < deadline, `sign-in refused: ${refusal}`);
    await page.waitForTimeout(5000);
  }
  expect(page.url().includes('#/dashboard'), `after sign-in at ${page.url()}`);
  await page.waitForSelector('.stat-label:text-is("Node status")');
  const sub = await page.textContent('.page-header p');
  expect(sub?.includes(`Signed in as ${who.name} (${role})`), `subtitle ${JSON.stringify(sub)}`);
  // Wait until the feature probes have answered, so the screenshot shows the settled view.
  await page.waitForFunction(() => !document.body.innerText.includes('checking…'));
  expect(refused.length === 0, `the first page of the ${role} asked routes it may not read: ${refused.join(', ')}`);
  await shot(page, `overview-${role}`);
}

async function signOut(page) {
  await page.goto(`${baseURL}/#/overview`);
  await page.waitForSelector('.shell h1');
  await page.click('button[aria-label="Sign out"]');
  await page.waitForSelector('input[name=username]');
  await shot(page, 'signed-out');
  // The session is over on the node too: a deep link leads back to the login view.
  await page.goto(`${baseURL}/#/settings`);
  await page.waitForSelector('input[name=username]');
  expect(page.url().includes('#/login'), `after sign-out a deep link opened ${page.url()}`);
  const status = await page.evaluate(async () => (await fetch('/api/v1/auth/me')).status);
  expect(status === 401, `after sign-out /api/v1/auth/me answered ${status}`);
}

// A JSON request made from inside the page, so it carries the session cookie and the CSRF token.
async function api(page, method, path, body) {
  return page.evaluate(
    async ({ method, path, body }) => {
      const csrf = document.cookie.match(/(?:^|;\s*)csrf_token=([^;]*)/)?.[1] ?? '';
      const res = await fetch(path, {
        method,
        headers: { 'Content-Type': 'application/json', 'X-CSRF-Token': decodeURIComponent(csrf) },
        body: body === undefined ? undefined : JSON.stringify(body),
      });
      return { status: res.status, body: await res.json().catch(() => null) };
    },
    { method, path, body },
  );
}

async function openView(page, route, heading) {
  await page.goto(`${baseURL}/#/${route}`);
  await page.waitForSelector(`.page-header h1:text-is("${heading}")`);
}

// --- signed out ---

step('the index document loads the application', async (page) => {
  const res = await page.goto(`${baseURL}/`);
  expect(res && res.status() === 200, `status ${res?.status()}`);
  expect((await page.title()) === 'Vantrell', `title ${await page.title()}`);
  await page.waitForSelector('#app > *');
});

step('signed out, a deep link opens the login view, with nothing refused in the console', async (page) => {
  const logged = [];
  page.on('console', (m) => {
    if (m.type() === 'error') logged.push(m.text());
  });
  await page.goto(`${baseURL}/#/users`);
  await page.waitForSelector('input[name=username]');
  expect(page.url().includes('#/login'), `at ${page.url()}`);
  expect(logged.length === 0, `the console says: ${logged.join('; ')}`);
  await shot(page, 'login');
});

step('a wrong password shows the server message', async (page) => {
  await page.goto(`${baseURL}/#/login`);
  await page.fill('input[name=username]', admin.name || 'nobody');
  await page.fill('input[name=password]', 'not-the-password');
  await page.click('button[type=submit]');
  const text = (await (await page.waitForSelector('.login-card .notice-bad')).textContent())?.trim();
  expect(text === 'invalid credentials', `message ${JSON.stringify(text)}`);
  await shot(page, 'login-refused');
});

// --- the administrator ---

step(
  'signing in with the generated password opens the overview and asks for a new password',
  async (page) => {
    await signIn(page, admin, 'admin');
    const nudge = ((await page.locator('.generated-notice').textContent({ timeout })) ?? '').replace(/\s+/g, ' ');
    expect(nudge.includes('password the node generated'), `the nudge reads ${JSON.stringify(nudge)}`);
  },
  { visit: 'admin', gate: true },
);

step(
  'the administrator creates an operator',
  async (page) => {
    await openView(page, 'users', 'Users');
    await page.waitForSelector(`.table .strong:has-text("${admin.name}")`);
    await page.click('button:text-is("New user")');
    const form = page.locator('section:has(h2:text-is("New user")) form');
    await form.locator('label.field:has(span:text-is("User name")) input').fill(operator.name);
    await form.locator('input[type=password]').fill(operator.password);
    await form.locator('label.field:has(span:text-is("Role")) select').selectOption('operator');
    await form.locator('label.field:has(span:text-is("E-mail")) input').fill(`${operator.name}@example.com`);
    await form.locator('button[type=submit]').click();
    const notice = await page.waitForSelector('.notice-good');
    expect((await notice.textContent())?.trim() === `${operator.name} created.`, 'no created notice');
    const row = page.locator('.table tbody tr', { hasText: operator.name });
    await row.waitFor();
    const role = await row.locator('select').inputValue();
    expect(role === 'operator', `listed with role ${role}`);
    await shot(page, 'users');
  },
  { visit: 'admin', gate: true },
);

step(
  'the administrator creates a viewer',
  async (page) => {
    await openView(page, 'users', 'Users');
    const made = await api(page, 'POST', '/api/v1/users', { username: viewer.name, password: viewer.password, role: 'viewer' });
    expect(made.status === 201, `creating ${viewer.name} answered ${made.status} ${JSON.stringify(made.body)}`);
  },
  { visit: 'admin', gate: true },
);

// Long unbroken values every visit's walk of the views meets.
const longValues = longNames(suffix);
step(
  'the administrator seeds long unbroken values',
  async (page) => {
    await openView(page, 'users', 'Users');
    await seedLongValues((method, path, body) => api(page, method, path, body), longValues, expect);
  },
  { visit: 'admin' },
);

step(
  'a changed setting is kept: after a reload and in the environment file',
  async (page) => {
    await openView(page, 'settings', 'Settings');
    const input = page.locator('#setting-site_name');
    await input.waitFor();
    await input.fill(siteName);
    await page.locator('#group-general button[type=submit]').click();
    const ok = await page.waitForSelector('#group-general .notice-good');
    expect((await ok.textContent())?.trim() === 'Saved.', `notice ${await ok.textContent()}`);
    await shot(page, 'settings-saved');
    // The sidebar names the site anew at once, without a reload.
    await page.waitForSelector(`.brand-site:text-is("${siteName}")`);

    await page.reload();
    await page.waitForSelector('.page-header h1:text-is("Settings")');
    await page.locator('#setting-site_name').waitFor();
    const shown = await page.locator('#setting-site_name').inputValue();
    expect(shown === siteName, `after reload the site name reads ${JSON.stringify(shown)}`);
    await page.waitForSelector(`.brand-site:text-is("${siteName}")`);
    await shot(page, 'settings-reloaded');

    if (configFile) {
      const text = readFileSync(configFile, 'utf8');
      expect(
        text.includes(`MORVEK_VANTRELL_SITE_NAME=${siteName}\n`),
        `the environment file does not hold the site name:\n${text}`,
      );
      expect(!text.includes(admin.password), 'the environment file holds the admin password');
    }
  },
  { visit: 'admin' },
);

step(
  'the audit trail shows the new user and the settings change',
  async (page) => {
    await openView(page, 'audit', 'Audit trail');
    await page.waitForSelector('.table tbody tr');
    for (const event of ['user_create', 'settings_update']) {
      const row = page.locator('.table tbody tr', { has: page.locator(`code:text-is("${event}")`) });
      await row.first().waitFor();
      const actor = (await row.first().locator('td[data-label=Actor]').textContent())?.trim();
      expect(actor === admin.name, `${event} by ${JSON.stringify(actor)}`);
    }
    // Both new accounts are recorded, each with its own name.
    const created = page.locator('.table tbody tr', { has: page.locator('code:text-is("user_create")') });
    const details = await created.locator('td[data-label=Detail]').allTextContents();
    for (const who of [operator, viewer]) {
      expect(details.some((d) => d.includes(who.name)), `no user_create names ${who.name}: ${JSON.stringify(details)}`);
    }
    await shot(page, 'audit');
    // The server-side search narrows the list to the settings change.
    await page.fill('input[type=search]', 'settings_update');
    await page.click('.filter-actions button[type=submit]');
    await page.waitForFunction(() => {
      const codes = [...document.querySelectorAll('.table tbody code')].map((c) => c.textContent);
      return codes.length > 0 && codes.every((c) => c === 'settings_update');
    });
    await shot(page, 'audit-filtered');
  },
  { visit: 'admin' },
);

step('the administrator signs out', signOut, { visit: 'admin' });

// --- the operator and the viewer ---

// One visit of a role that is not the administrator: the navigation offers every view but the
// administrators' own, a deep link to one of those lands on the overview with a sentence saying
// why, and every view the role can open passes axe-core.
function limitedVisit(who, role, more = []) {
  step(`the new ${role} signs in`, (page) => signIn(page, who, role), { visit: role, gate: true });

  step(
    `the ${role} is offered every view but user management, the audit trail and certificates`,
    async (page) => {
      await openView(page, 'overview', 'Overview');
      const links = (await page.locator('.sidebar .nav-link').allInnerTexts()).map((t) => t.trim());
      for (const [, hidden] of adminOnly) {
        expect(!links.some((l) => l.startsWith(hidden)), `the navigation offers ${hidden}: ${links.join(', ')}`);
      }
      for (const [route, shown] of views) {
        if (adminOnly.some(([r]) => r === route)) continue;
        expect(links.some((l) => l.startsWith(shown)), `the navigation lacks ${shown}: ${links.join(', ')}`);
      }
      for (const [route, label] of adminOnly) {
        await page.goto(`${baseURL}/#/${route}`);
        const notice = await page.waitForSelector('.denied-notice');
        const text = (await notice.textContent())?.trim();
        expect(
          text === `Your role (${role}) does not give access to ${label}, so the overview is shown instead.`,
          `${route}: ${text}`,
        );
        await page.waitForSelector('.page-header h1:text-is("Overview")');
        expect(page.url().includes('#/overview'), `${route} left the page at ${page.url()}`);
      }
      await shot(page, `refused-${role}`);
    },
    { visit: role },
  );

  step(
    `every view the ${role} can open fits a phone and a desktop and passes axe-core in light and dark`,
    async (page) => {
      const open = views.filter(([route]) => !adminOnly.some(([r]) => r === route));
      const problems = await walkViews(page, (route, heading) => openView(page, route, heading), open);
      await shot(page, `axe-${role}`);
      expect(problems.length === 0, `\n  ${problems.join('\n  ')}`);
    },
    { visit: role },
  );

  for (const [name, fn] of more) step(name, fn, { visit: role });
  step(`the ${role} signs out`, signOut, { visit: role });
}

// Operators and viewers read the settings; only administrators change them.
const readsSettings = (role) => async (page) => {
  await openView(page, 'settings', 'Settings');
  await page.waitForSelector('.notice-info:has-text("Only administrators can change settings")');
  const input = page.locator('#setting-site_name');
  expect((await input.inputValue()) === siteName, `the ${role} sees another site name`);
  expect(await input.isDisabled(), `the site name field is editable for the ${role}`);
  expect((await page.locator('button:text-is("Save changes")').count()) === 0, 'save offered');
  await shot(page, `settings-${role}`);
};

// A viewer reads the engine's lists and the databases but is offered none of their actions, and
// a refusal the node answers names the permission it lacks.
const viewsWithoutManaging = async (page) => {
  await openView(page, 'docker', 'Docker');
  await page.locator('table.docker-images tbody tr').first().waitFor();
  await page.locator('table.docker-containers').waitFor();
  const offered = async (names) => {
    const found = [];
    for (const n of names) if ((await page.locator(`.page button:text-is("${n}")`).count()) > 0) found.push(n);
    return found;
  };
  const dockerActions = await offered(['Start', 'Stop', 'Restart', 'Remove', 'Pull', 'Create volume', 'Create network']);
  expect(dockerActions.length === 0, `the Docker view offers the viewer ${dockerActions.join(', ')}`);
  expect((await page.locator('input[aria-label="New volume name"], input[aria-label="Image to pull"]').count()) === 0, 'a Docker form is shown');
  expect((await page.locator('.page button:text-is("Logs")').count()) === (await page.locator('table.docker-containers tbody tr td.actions').count()), 'logs are not offered for every container');
  const refused = await api(page, 'POST', '/api/v1/docker/volumes', { name: 'viewer-made' });
  expect(refused.status === 403, `a viewer's volume answered ${refused.status}`);
  expect(
    refused.body?.error?.message === "insufficient privileges: 'manage_docker' permission required",
    `the refusal reads ${JSON.stringify(refused.body?.error?.message)}`,
  );
  await shot(page, 'docker-viewer');

  await openView(page, 'databases', 'Databases');
  await page.locator('.db-empty, table.db-table').first().waitFor();
  const dbActions = await offered(['New database', 'Create database', 'Start', 'Stop', 'Restart', 'Delete']);
  expect(dbActions.length === 0, `the Databases view offers the viewer ${dbActions.join(', ')}`);
  expect((await page.locator('form.db-form').count()) === 0, 'the create form is shown');
  const empty = (await page.locator('.db-empty').textContent().catch(() => '')) ?? '';
  expect(!empty || empty.includes('You have no databases yet.'), `the empty list reads ${JSON.stringify(empty)}`);
  await shot(page, 'databases-viewer');
};

limitedVisit(operator, 'operator', [['the operator reads the settings without changing them', readsSettings('operator')]]);
limitedVisit(viewer, 'viewer', [
  ['the viewer reads the settings without changing them', readsSettings('viewer')],
  ['the viewer reads Docker and Databases without their actions', viewsWithoutManaging],
]);

// --- the added checks, in one more administrator session ---

const checkDir = join(here, 'checks');
// VT_CHECKS=files,dialogs runs only the check files whose names begin so (while working on them).
const only = (process.env.VT_CHECKS || '').split(',').filter(Boolean);
const checkFiles = (() => {
  try {
    return readdirSync(checkDir)
      .filter((f) => f.endsWith('.mjs'))
      .filter((f) => only.length === 0 || only.some((o) => f.startsWith(o)))
      .sort();
  } catch {
    return [];
  }
})();

if (checkFiles.length > 0) {
  step('the administrator signs in for the added checks', (page) => signIn(page, admin, 'admin'), {
    visit: 'checks',
    gate: true,
  });
}
for (const file of checkFiles) {
  const mod = await import(pathToFileURL(join(checkDir, file)).href);
  if (typeof mod.default !== 'function') {
    console.error(`${file}: exports no default check function`);
    process.exit(2);
  }
  const title = typeof mod.title === 'string' && mod.title ? mod.title : file.replace(/\.mjs$/, '');
  step(
    title,
    (page) =>
      mod.default({
        page,
        baseURL,
        admin: { ...admin },
        shot: (name) => shot(page, name),
        expect,
        openView: (route, heading) => openView(page, route, heading),
        api: (method, path, body) => api(page, method, path, body),
      }),
    { visit: 'checks' },
  );
}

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

// The node allows 60 changing requests a minute per client address (the mutation chain's limit),
// and every page of this run comes from 127.0.0.1. Every changing API request a page sends is
// noted, and a step starts only once the minute behind it leaves room for the most that one step
// sends (stepChanges: the largest sends 11 today); a request the node refused for its rate is named
// in the step's failure.
const changeLimit = 60;
const changeWindowMs = 61000;
const stepChanges = 20;
const changes = [];
let limitedRequests = [];
const changing = (req) => {
  const path = new URL(req.url()).pathname;
  return !['GET', 'HEAD', 'OPTIONS'].includes(req.method()) && path.startsWith('/api/') && path !== '/api/v1/login';
};
context.on('request', (req) => {
  if (changing(req)) changes.push(Date.now());
});
context.on('response', (res) => {
  if (res.status() === 429 && changing(res.request())) {
    limitedRequests.push(`${res.request().method()} ${new URL(res.url()).pathname}`);
  }
});
const recentChanges = () => {
  const since = Date.now() - changeWindowMs;
  while (changes.length > 0 && changes[0] <= since) changes.shift();
  return changes.length;
};
async function roomForAStep() {
  while (recentChanges() + stepChanges > changeLimit) {
    await new Promise((resolve) => setTimeout(resolve, changes[0] + changeWindowMs - Date.now() + 10));
  }
}

let passed = 0;
let failed = 0;
let skipped = 0;
const blocked = new Set();
const started = Date.now();
try {
  for (const s of steps) {
    if (s.visit && !(admin.name && admin.password)) {
      skipped++;
      console.log(`SKIP ${s.name} (no VT_ADMIN_USER / VT_ADMIN_PASSWORD)`);
      continue;
    }
    if (blocked.has(s.visit)) {
      skipped++;
      console.log(`SKIP ${s.name} (an earlier step of this visit failed)`);
      continue;
    }
    if (!s.visit) await context.clearCookies();
    await roomForAStep();
    const page = await context.newPage();
    // An uncaught exception in the application fails the step it happened in.
    const pageErrors = [];
    page.on('pageerror', (err) => pageErrors.push(err.message));
    const t0 = Date.now();
    const changesBefore = changes.length;
    limitedRequests = [];
    const sent = () => `${changes.length - changesBefore} changing requests`;
    const refused = () => `the node refused for its rate: ${limitedRequests.join(', ')}`;
    try {
      await s.fn(page);
      expect(pageErrors.length === 0, `uncaught error in the page: ${pageErrors.join('; ')}`);
      expect(limitedRequests.length === 0, refused());
      passed++;
      console.log(`PASS ${s.name} (${Date.now() - t0} ms, ${sent()})`);
    } catch (err) {
      failed++;
      // A step that failed on something else while refused requests were behind it names them too.
      const message = err instanceof Error ? err.message : String(err);
      const also = limitedRequests.length > 0 && message !== refused() ? ` (${refused()})` : '';
      console.log(`FAIL ${s.name}: ${message}${also} [${sent()}]`);
      await shot(page, 'failed').catch(() => {});
      if (s.gate) blocked.add(s.visit);
      // The operator's and the viewer's visits need the accounts the administrator's visit creates.
      if (s.gate && s.visit === 'admin') for (const v of ['operator', 'viewer']) blocked.add(v);
    } finally {
      await page.close();
    }
  }
} finally {
  await context.close();
  rmSync(profile, { recursive: true, force: true });
  await removeLongValues(longValues);
}

console.log(`${passed} passed, ${failed} failed, ${skipped} skipped (${Date.now() - started} ms)`);
process.exit(failed === 0 ? 0 : 1);
