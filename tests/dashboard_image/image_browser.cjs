// Drives the dashboard on the guest system image with Chromium through playwright-core, as a
// household device would: the dashboard by its local name, resolved to the guest, through the
// proxy. Every change the pages ask for goes to the host over the admin port; nothing here
// writes a record. Prints one line per step; any failure ends the script with status 1 and the
// reason.
// Environment, besides steps.cjs's: DASHBOARD (base URL), GUEST (the address its name resolves
// to), CODE (a sign-in code the host handed the guest), ALERT and ALERT_TITLE (the key and title
// of an open alert in the host's store), STEP: "first" signs in, dismisses the alert and installs
// an app from the chooser; "then" uninstalls it, once the test has seen the install end;
// "backup" backs up now and follows the run to its end (the household's profile keeps its
// session from one step to the next).
const { check, shows, profile, noViolations, run, installPhases, backUpNow, uninstallKeepingCopy } = require("../dashboard/steps.cjs");

const base = process.env.DASHBOARD;

run(async () => {
  const host = new URL(base).hostname;
  const { context, page } =
      await profile("household", [`--host-resolver-rules=MAP ${host} ${process.env.GUEST}`]);
  // A TCG guest under load answers slowly.
  context.setDefaultTimeout(120000);
  context.setDefaultNavigationTimeout(120000);
  try {
    if (process.env.STEP === "first") await first(page);
    else if (process.env.STEP === "then") await then(page);
    else await backup(page);
    noViolations();
  } finally {
    await context.close();
  }
});

async function first(page) {
  await page.goto(base + "/?code=" + process.env.CODE);
  check(new URL(page.url()).pathname === "/", "signed in through the proxy");

  // An alert dismissed: the host's store marks it, the guest's copy follows, and the page
  // comes back without it once the copy shows the dismissal.
  const alert = page.locator(`[id="alert-${process.env.ALERT}"]`);
  await page.goto(base + "/activity");
  check(await alert.isVisible(), "the alert needs attention");
  await alert.getByRole("button", { name: "Dismiss" }).click();
  await page.waitForURL(base + "/activity");
  check(await alert.count() === 0, "the alert is dismissed and gone after the wait");
  check(await page.getByText(process.env.ALERT_TITLE).count() === 1, "it stays among the recent ones");

  // An app from the chooser: the install is the host's app road, its progress on the home page.
  await page.goto(base + "/");
  const pick = page.locator('#chooser input[name="app"][value="notes"]');
  check(await pick.count() === 1, "the chooser offers the catalog's app");
  await pick.check();
  const installing = Date.now();
  await page.locator("#chooser button[type=submit]").click();
  const phases = await installPhases(page, "notes", 20 * 60 * 1000);
  console.log(`install: phases ${phases.join(" -> ")} in ${Math.round((Date.now() - installing) / 1000)} s`);
  check(phases.length > 0, "the install's progress is shown until the app runs");
}

async function then(page) {
  // The profile's session still holds. Uninstalled from the app's page, the app leaves its data
  // as a kept copy, which its card shows.
  await uninstallKeepingCopy(page, base, "notes", "Notes");
}

async function backup(page) {
  await backUpNow(page, base);
}
