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

module.exports = { check, shows, profile, noViolations, run, installPhases };
