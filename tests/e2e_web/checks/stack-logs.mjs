// Stack files and logs: a docker service without an image is refused naming that problem (not a
// hidden container message); a stack whose container prints a line a second has its log
// followed in the panel, each line with the time the container wrote it (those written before
// the panel opened too), new lines appearing without a reload; once restarted and rolled back
// to the record whose container the restart removed, its log says so in a sentence (no engine
// text, no id); then the stack is deleted.
import { randomBytes } from 'node:crypto';

export const title = 'stacks: a docker service without image named, a followed stack log';

const IMAGE = 'vt/busybox:1';

export default async function ({ page, api, shot, expect, openView }) {
  const name = `logs-${randomBytes(3).toString('hex')}`;
  await openView('stacks', 'Stacks');
  await page.locator('button:text-is("Deploy stack")').click();
  const form = page.locator('form.stack-form');
  const textarea = form.locator('textarea');

  await textarea.fill(`version: "1"\nname: ${name}\nservices:\n  web:\n    type: docker\n`);
  await form.locator('button:text-is("Deploy")').click();
  await page.waitForFunction(() => document.querySelectorAll('.stack-problems li').length > 0);
  const problems = await form.locator('.stack-problems li').allTextContents();
  expect(
    JSON.stringify(problems) === JSON.stringify(['service "web": image is required for docker type']),
    `the refusal reads ${JSON.stringify(problems)}`,
  );
  expect(!(await form.textContent())?.includes('container management error'), 'the refusal is hidden');

  const ticker = "trap 'exit 0' TERM; i=0; while true; do echo tick-$i; i=$((i+1)); sleep 1; done";
  await textarea.fill(
    `version: "1"\nname: ${name}\nservices:\n  clock:\n    type: docker\n    image: ${IMAGE}\n    command: "${ticker}"\n`,
  );
  await form.locator('button:text-is("Deploy")').click();
  const row = page.locator('.stacks-table > tbody > tr', { hasText: name }).first();
  await row.locator('.badge:text-is("Running")').waitFor();

  // Three lines written before the panel opens.
  const deadline = Date.now() + 30000;
  while (!((await api('GET', `/api/v1/stacks/${name}/logs`)).body?.logs?.clock ?? '').includes('tick-3')) {
    expect(Date.now() < deadline, 'the container wrote no tick-3 within 30 s');
    await page.waitForTimeout(250);
  }
  await row.locator('button:text-is("Logs")').click();
  const panel = page.locator('.stack-panel');
  await panel.locator('text=following').first().waitFor();
  const output = panel.locator('pre.stack-output[data-service="clock"]');
  await output.locator('.log-line').first().waitFor();
  const lastTick = async () => {
    const lines = await output.locator('.log-line').allTextContents();
    const ticks = lines.map((l) => Number(/tick-(\d+)/.exec(l)?.[1] ?? -1));
    return Math.max(...ticks);
  };
  const first = await lastTick();
  // New lines arrive on their own: wait until three more ticks are shown.
  await page.waitForFunction(
    ({ first }) => {
      const pre = document.querySelector('pre.stack-output[data-service="clock"]');
      const ticks = [...(pre?.querySelectorAll('.log-line') ?? [])].map((l) => Number(/tick-(\d+)/.exec(l.textContent ?? '')?.[1] ?? -1));
      return Math.max(...ticks) >= first + 3;
    },
    { first },
    { timeout: 30000 },
  );
  const stamp = (await output.locator('.log-line time').last().textContent())?.trim() ?? '';
  expect(/^\d{2}:\d{2}:\d{2}$/.test(stamp), `a line is stamped ${JSON.stringify(stamp)}`);
  // Lines written a second apart before the panel opened carry those seconds, not one read time.
  const written = async (tick) => Date.parse((await output.locator('.log-line', { hasText: `tick-${tick}` }).first().locator('time').getAttribute('datetime')) ?? '');
  const apart = (await written(3)) - (await written(0));
  expect(apart >= 2000 && apart <= 5000, `tick-0 and tick-3 are stamped ${apart} ms apart`);
  await shot('stack-log-followed');

  // Restarted, then rolled back to the record whose container the restart removed.
  const restarted = await api('POST', `/api/v1/stacks/${name}/restart`);
  expect(restarted.status === 200, `the restart answered ${restarted.status}`);
  const rolled = await api('POST', `/api/v1/stacks/${name}/rollback`);
  expect(rolled.status === 200, `the rollback answered ${rolled.status}`);
  // Read afresh: the panel open before would close on the next click.
  await page.reload();
  await page.waitForSelector('.page-header h1:text-is("Stacks")');
  await row.locator('.badge', { hasText: /rolled back/i }).waitFor();
  await row.locator('button:text-is("Logs")').click();
  const note = page.locator('.stack-panel .stack-log-note[data-service="clock"]');
  await note.waitFor();
  const said = ((await note.textContent()) ?? '').trim();
  expect(said.startsWith('No output: the stack was rolled back'), `the rolled-back log reads ${JSON.stringify(said)}`);
  const shown = (await page.locator('.stack-panel').textContent()) ?? '';
  expect(!/[0-9a-f]{64}|daemon|No such container/.test(shown), `the panel shows ${JSON.stringify(shown)}`);
  await shot('stack-log-rolled-back');

  await row.locator('button:text-is("Delete")').click();
  await row.locator('button.btn-danger:text-is("Delete")').click();
  await page.waitForSelector(`.notice-good:text-is("${name} deleted.")`);
}
