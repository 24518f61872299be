// The node of the browser checks runs with update checks switched off: Fleet says so, and gives
// no time of a check that never happened nor calls the node up to date.
export const title = 'fleet says update checks are off and names no check';

export default async function ({ page, expect, openView }) {
  await openView('fleet', 'Fleet');
  const card = page.locator('section:has(h2:text-is("This node"))');
  await card.waitFor();
  const text = ((await card.textContent()) ?? '').replace(/\s+/g, ' ');
  expect(text.includes('Update checks off'), `the card reads ${JSON.stringify(text)}`);
  expect(!text.includes('Up to date') && !text.includes('Not checked'), `the card reads ${JSON.stringify(text)}`);
  const last = ((await card.locator('.kv-row:has(dt:text-is("Last update check")) dd').textContent()) ?? '').trim();
  expect(last === 'None: update checks are switched off', `the last check reads ${JSON.stringify(last)}`);
}
