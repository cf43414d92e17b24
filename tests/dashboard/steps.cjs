// What every Chromium script of the dashboard's tests shares: a fresh headless profile whose
// content security violations and script errors are collected, and steps that print "ok: " and
// what they proved, or throw the reason.
// Environment: PLAYWRIGHT (the playwright-core folder), CHROMIUM, PROFILES (a folder for profiles).
const path = require("path");
const { chromium } = require(process.env.PLAYWRIGHT);

const violations = [];

function check(ok, what) {
  if (!ok) throw new Error(what);
  console.log("ok: " + what);
}

// Waits for `text` on the page.
async function shows(page, text, timeout, what) {
  try {
    await page.getByText(text).first().waitFor({ timeout });
  } catch (e) {
    throw new Error(what);
  }
  console.log("ok: " + what);
}

// Collects the page's content security violations and script errors.
function watch(page) {
  page.on("console", (m) => {
    if (/Content Security Policy|Refused to (execute|load)/.test(m.text())) violations.push(m.text());
  });
  page.on("pageerror", (e) => violations.push("script error: " + e.message));
}

// A persistent context named `name` under PROFILES; `args` adds to Chromium's flags.
async function profile(name, args = []) {
  const flags = ["--disable-background-networking", "--disable-component-update",
                 "--no-first-run", "--disable-sync", ...args];
  if (process.getuid && process.getuid() === 0) flags.push("--no-sandbox");
  const context = await chromium.launchPersistentContext(
      path.join(process.env.PROFILES, name),
      { executablePath: process.env.CHROMIUM, headless: true, args: flags });
  // Pages opened later (a new page, a form's new browsing context) are watched as they come.
  const first = context.pages()[0];
  if (first) watch(first);
  context.on("page", watch);
  const page = first || await context.newPage();
  return { context, page };
}

function noViolations() {
  check(violations.length === 0, "no content security violation or script error" +
                                     (violations.length ? ": " + violations.join(" | ") : ""));
}

// Runs `body`; a failure prints "FAIL: " and the reason and ends the script with status 1.
function run(body) {
  body().catch((e) => {
    console.log("FAIL: " + e.message);
    process.exit(1);
  });
}

// The phases the home page's apps card shows for `app` while it installs, sampled once a second
// (the card polls every 5 s and the page refreshes itself at the end), until the app's Details
// link says it runs.
async function installPhases(page, app, timeout) {
  const seen = [];
  const deadline = Date.now() + timeout;
  while (Date.now() < deadline) {
    if (await page.locator(`a[href="/apps/${app}"]`).count() > 0) return seen;
    for (const badge of await page.locator("section.rows h3 .badge").allTextContents().catch(() => [])) {
      const phase = badge.trim();
      if (phase && !seen.includes(phase)) seen.push(phase);
    }
    await page.waitForTimeout(1000);
  }
  throw new Error(`${app} did not run within ${timeout / 1000} s; phases seen: ${seen.join(", ")}`);
}

// "Back up now" on the backup page of the dashboard at `base`: the host runs the guest's restic
// against its store over the private link; the schedule card polls while the run goes and the
// page refreshes itself once it ends. Answers the line that told the end.
async function backUpNow(page, base) {
  await page.goto(base + "/backup");
  check(new URL(page.url()).pathname === "/backup", "the backup page opens");
  const card = page.locator("#schedule");
  const started = Date.now();
  await page.getByRole("button", { name: "Back up now", exact: true }).click();
  await page.waitForURL(base + "/backup");
  const since = card.locator("p", { hasText: "Backing up…" });
  await since.waitFor({ timeout: 60000 });
  check(/^Backing up… since \d\d:\d\d$/.test((await since.textContent()).trim()),
        "the card says since when it is backing up");
  check(await card.getAttribute("hx-trigger") === "every 5s", "the card polls while the run goes");
  const done = page.locator("#schedule p.ok", { hasText: "Done:" });
  await done.waitFor({ timeout: 20 * 60 * 1000 });
  const said = (await done.textContent()).trim();
  console.log(`backup now: "${said}" after ${Math.round((Date.now() - started) / 1000)} s`);
  check(/^Done: .+ added\.$/.test(said), "the end of the run is shown with what it added");
  check(await card.getAttribute("hx-trigger") === null, "the card stops polling at the end");
  await page.reload();
  await card.waitFor();
  check(await card.locator("p", { hasText: "Done:" }).count() === 0, "the end is told once");
  check(await page.getByRole("button", { name: "Back up now", exact: true }).count() === 1,
        "the page offers the next run");
  return said;
}

// Uninstalls `app` (titled `title`) from its page of the dashboard at `base`, asked first; its
// data stays as a kept copy, which its card shows.
async function uninstallKeepingCopy(page, base, app, title) {
  await page.goto(base + "/apps/" + app);
  check(new URL(page.url()).pathname === "/apps/" + app, "the household is still signed in");
  await page.getByRole("button", { name: "Uninstall", exact: true }).click();
  await shows(page, `Uninstall ${title}?`, 60000, "Uninstall on the app's page asks first");
  const uninstalling = Date.now();
  await page.getByRole("button", { name: "Uninstall", exact: true }).click();
  await page.waitForURL(base + "/apps", { timeout: 20 * 60 * 1000 });
  await shows(page, "Uninstalled; its data is kept until", 120000, "the uninstalled app's card shows its kept copy");
  console.log(`uninstall: ${Math.round((Date.now() - uninstalling) / 1000)} s`);
}

module.exports = { check, shows, profile, noViolations, run, installPhases, backUpNow,
                   uninstallKeepingCopy };
