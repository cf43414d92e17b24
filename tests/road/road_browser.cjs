// The household's device on the pretend LAN, driving the dashboard with Chromium through
// playwright-core: pelmor.local mapped to the address the device's avahi resolved, as a browser on
// a household's network reaches it. Prints one line per step; any failure ends the script with
// status 1 and the reason.
// Environment, besides steps.cjs's: LINK (the one-time link the run printed), ADDRESS (what
// pelmor.local resolved to), SHOTS (the test's output folder), STEP: "home" signs in with the
// link and looks at the home page; "broker" installs the broker from the chooser, its progress
// on the home page, until it runs (the household's profile keeps its session between steps).
const path = require("path");
const { check, profile, noViolations, run, installPhases } = require("../dashboard/steps.cjs");

const link = new URL(process.env.LINK);
const base = link.origin;

run(async () => {
  const { context, page } =
      await profile("household", [`--host-resolver-rules=MAP ${link.hostname} ${process.env.ADDRESS}`]);
  // A TCG guest under load answers slowly.
  context.setDefaultTimeout(120000);
  context.setDefaultNavigationTimeout(120000);
  try {
    if (process.env.STEP === "home") await home(page);
    else if (process.env.STEP === "broker") await broker(page);
    else throw new Error("no step " + process.env.STEP);
    noViolations();
  } finally {
    await context.close();
  }
});

async function home(page) {
  await page.goto(link.href);
  check(new URL(page.url()).pathname === "/", "the link signs in and lands on the home page");
  const pick = page.locator('#chooser input[name="app"][value="mosquitto"]');
  await pick.waitFor({ timeout: 120000 });
  check(await pick.count() === 1, "the home page offers the catalog's broker");
  await page.screenshot({ path: path.join(process.env.SHOTS, "home.png"), fullPage: true,
                          animations: "disabled" });
  console.log("shot: " + path.join(process.env.SHOTS, "home.png") + " of " + base);
}

async function broker(page) {
  await page.goto(base + "/");
  check(new URL(page.url()).pathname === "/", "the household is still signed in");
  const pick = page.locator('#chooser input[name="app"][value="mosquitto"]');
  await pick.check();
  const pressed = Date.now();
  await page.locator("#chooser button[type=submit]").click();
  const phases = await installPhases(page, "mosquitto", 20 * 60 * 1000);
  console.log(`install: phases ${phases.join(" -> ")}; running ${Math.round((Date.now() - pressed) / 1000)} s after the press`);
  check(phases.length > 0, "the install's progress is shown until the broker runs");
  await page.goto(base + "/apps/mosquitto");
  await page.screenshot({ path: path.join(process.env.SHOTS, "broker.png"), fullPage: true,
                          animations: "disabled" });
  console.log("shot: " + path.join(process.env.SHOTS, "broker.png"));
}
