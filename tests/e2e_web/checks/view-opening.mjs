// A view whose code has not arrived yet says so: on a slow link (each script held back 1.5 s in
// the browser) a click on a view not opened in this page shows which view is on its way, and
// the note goes once the view is there.
export const title = 'a view not yet loaded says it is on its way';

export default async function ({ page, expect, openView }) {
  await openView('overview', 'Overview');
  const slow = async (route) => {
    await new Promise((resolve) => setTimeout(resolve, 1500));
    await route.continue();
  };
  await page.route('**/assets/*.js', slow);
  try {
    await page.locator('.sidebar .nav-link', { hasText: 'Cron jobs' }).click();
    await page.locator('.view-opening:has-text("Opening Cron jobs…")').waitFor();
    await page.waitForSelector('.page-header h1:text-is("Cron jobs")');
    expect((await page.locator('.view-opening').count()) === 0, 'the note stays once the view is open');
  } finally {
    await page.unroute('**/assets/*.js', slow);
  }
}
