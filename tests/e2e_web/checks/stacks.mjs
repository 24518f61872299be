// The stacks view: a pasted stack file that breaks several rules is refused with every problem
// on its own line; a stack whose process service cannot start is rolled back and listed with
// its state, its failed service and error, its logs and its activity; it is deleted.
import { randomBytes } from 'node:crypto';

export const title = 'stacks: refused file problems line by line, rolled-back stack, delete';

export default async function ({ page, shot, expect, openView }) {
  const name = `web-${randomBytes(3).toString('hex')}`;
  await openView('stacks', 'Stacks');
  await page.locator('button:text-is("Deploy stack")').click();
  const form = page.locator('form.stack-form');
  await form.waitFor();
  const textarea = form.locator('textarea');

  await textarea.fill(`name: ${name}\nservices:\n  api:\n    type: perl\n    port: -1\n`);
  await form.locator('button:text-is("Deploy")').click();
  const problems = form.locator('.stack-problems li');
  await page.waitForFunction(() => document.querySelectorAll('.stack-problems li').length === 5);
  const lines = await problems.allTextContents();
  const want = [
    'version is required',
    'service "api": unknown type "perl"',
    'service "api": command is required for perl type',
    'service "api": working_dir is required for perl type',
    'service "api": port -1 out of range',
  ];
  expect(JSON.stringify(lines) === JSON.stringify(want), `problems read ${JSON.stringify(lines)}`);
  await shot('stacks-refused');

  await textarea.fill(
    `version: "1"\nname: ${name}\nservices:\n  worker:\n    type: python\n    command: python3 -m http.server\n    working_dir: /tmp\n`,
  );
  await form.locator('button:text-is("Deploy")').click();
  const row = page.locator('.stacks-table > tbody > tr', { hasText: name }).first();
  await row.locator('.badge:text-is("Rolled back")').waitFor();

  await row.locator('button:text-is("Services")').click();
  const panel = page.locator('.stack-panel');
  await panel.locator('.stack-services td:text-is("worker")').waitFor();
  const error = (await panel.locator('.field-error').textContent()) ?? '';
  expect(error.includes('host process runtime is disabled'), `service error reads ${JSON.stringify(error)}`);

  await row.locator('button:text-is("Activity")').click();
  await panel.locator('.timeline-item', { hasText: 'Service state is failed.' }).waitFor();
  await panel.locator('.timeline-item strong:text-is("stack_deploy")').first().waitFor();
  await shot('stacks');

  await row.locator('button:text-is("Logs")').click();
  await panel.locator('text=No service of this stack has a container or a process.').waitFor();

  await row.locator('button:text-is("Delete")').click();
  await row.locator('button.btn-danger:text-is("Delete")').click();
  await page.waitForSelector(`.notice-good:text-is("${name} deleted.")`);
}
