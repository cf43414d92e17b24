// Drives the dashboard on the guest system image with Chromium through playwright-core, as a
// household device would: the dashboard by its local name, resolved to the guest, through the
// proxy. Every change the pages ask for goes to the host over the admin port; nothing here
// writes a record. Prints one line per step; any failure ends the script with status 1 and the
// reason.
// Environment: PLAYWRIGHT, CHROMIUM, DASHBOARD (base URL), GUEST (the address its name resolves
// to), CODE (a sign-in code the host handed the guest), ALERT and ALERT_TITLE (the key and title
// of an open alert in the host's store), PROFILES (a folder for a fresh profile).
const path = require("path");
const { chromium } = require(process.env.PLAYWRIGHT);

const base = process.env.DASHBOARD;
const violations = [];

function check(ok, what) {
  if (!ok) throw new Error(what);
  console.log("ok: " + what);
}

(async () => {
  const host = new URL(base).hostname;
  const args = ["--disable-background-networking", "--disable-component-update",
                "--no-first-run", "--disable-sync",
                `--host-resolver-rules=MAP ${host} ${process.env.GUEST}`];
  if (process.getuid && process.getuid() === 0) args.push("--no-sandbox");
  const context = await chromium.launchPersistentContext(
      path.join(process.env.PROFILES, "household"),
      { executablePath: process.env.CHROMIUM, headless: true, args });
  // A TCG guest under load answers slowly.
  context.setDefaultTimeout(120000);
  context.setDefaultNavigationTimeout(120000);
  const page = context.pages()[0] || await context.newPage();
  page.on("console", (m) => {
    if (/Content Security Policy|Refused to (execute|load)/.test(m.text())) violations.push(m.text());
  });
  page.on("pageerror", (e) => violations.push("script error: " + e.message));
  try {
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

    check(violations.length === 0, "no content security violation or script error" + (violations.length ? ": " + violations.join(" | ") : ""));
  } finally {
    await context.close();
  }
})().catch((e) => {
  console.log("FAIL: " + e.message);
  process.exit(1);
});
