// The projects view and the workloads overview: a static project is created from the form with
// its slug; a deployment on a port outside the range fails and shows in the history with its
// status and message; the deployed (failed) project is deleted through the force confirmation;
// the overview shows one card per kind of workload, each with its own content or its own
// "not offered" note.
import { randomBytes } from 'node:crypto';

export const title = 'projects: create, a failed deployment in the history, forced delete; workloads overview';

export default async function ({ page, shot, expect, openView }) {
  const name = `check-${randomBytes(3).toString('hex')}`;
  await openView('projects', 'Projects');
  await page.locator('button:text-is("New project")').click();
  const form = page.locator('form.project-form');
  await form.waitFor();
  const field = (label) => form.locator('label.field', { hasText: label });
  await field('Name').locator('input').fill(`  ${name} `);
  await field('Kind').locator('select').selectOption('static');
  await shot('projects-form');
  await form.locator('button:text-is("Create project")').click();
  await page.waitForSelector(`.notice-good:text-is("${name} created as ${name}.")`);

  const row = page.locator(`.projects-table tbody tr[data-slug="${name}"]`);
  expect(((await row.textContent()) ?? '').includes('Draft'), 'a new project does not read "Draft"');
  await row.locator('button:text-is("Deploy and history")').click();
  const panel = page.locator('.project-panel');
  await panel.locator('form.project-deploy').waitFor();
  expect(((await panel.textContent()) ?? '').includes('Not deployed yet.'), 'history is not empty before a deployment');
  expect(((await panel.textContent()) ?? '').includes(`/projects/${name}/app/public`), 'the workspace is not shown');
  await panel.locator('label.field', { hasText: 'Host port' }).locator('input').fill('70000');
  await panel.locator('button:text-is("Deploy")').click();
  await page.waitForSelector('.notice-bad:text-is("a valid runtime port is required")');
  const version = panel.locator('.project-history tr[data-version="1"]');
  await version.waitFor();
  const history = (await version.textContent()) ?? '';
  expect(history.includes('Failed') && history.includes('a valid runtime port is required'), `history row reads ${JSON.stringify(history)}`);
  await row.locator('.badge:text-is("Failed")').waitFor();
  await shot('projects');

  // A project that went through a deployment has a stack name: deleting asks for force.
  await row.locator('button:text-is("Delete")').click();
  const question = (await row.locator('.project-question').textContent()) ?? '';
  expect(question.includes(`project-${name}`) && question.includes('stack keeps running'), `question reads ${JSON.stringify(question)}`);
  await row.locator('button:text-is("Delete anyway")').click();
  await page.waitForSelector(`.notice-good:text-is("${name} deleted.")`);
  // The notice comes before the list is read again: wait for the row to go.
  await row.waitFor({ state: 'detached' }).catch(() => {});
  expect((await row.count()) === 0, 'the deleted project is still listed');

  await openView('workloads', 'Workloads');
  for (const kind of ['projects', 'stacks', 'services', 'containers', 'databases']) {
    const card = page.locator(`.workload-card[data-kind="${kind}"]`);
    await card.waitFor();
    // Each card settles: a list, an empty note, or its own note that the part is missing.
    await card.locator('.workload-running, .state-empty, .state-absent, .state-forbidden, .state-failed').first().waitFor();
  }
  await shot('workloads');
}
