// Drives the dashboard with Chromium through playwright-core: sign-in with the one-time code, a
// join from a second profile approved in the first, the expired page, the drawer at phone and
// desktop widths, the dark theme, and signing the first browser out from its own row. Prints one
// line per step; any failure ends the script with status 1 and the reason.
// Environment, besides steps.cjs's: DASHBOARD (base URL), CODE, SHOTS (a folder for screenshots).
const fs = require("fs");
const path = require("path");
const { check, profile, noViolations, run } = require("./steps.cjs");

const base = process.env.DASHBOARD;

// Waits (up to 5 s) for the sidebar's hidden state: a change of width reaches the drawer script
// as an event, after the resize itself.
async function sidebarBecomes(page, hidden, what) {
  try {
    await page.waitForFunction(
        (want) => document.querySelector("aside.sidebar").getAttribute("aria-hidden") === want,
        hidden, { timeout: 5000 });
  } catch (e) {
    throw new Error(what);
  }
  console.log("ok: " + what);
}

run(async () => {
  const a = await profile("first");
  const b = await profile("second");
  try {
    let r = await a.page.goto(base + "/?code=" + process.env.CODE);
    check(new URL(a.page.url()).pathname === "/" && r.status() === 200, "the code signs the first browser in");
    check(await a.page.title() === "Pelmor", "the home page is titled Pelmor");
    check((await a.page.locator("h2").allTextContents()).includes("What should this machine run?"), "a home with no apps shows the chooser");

    r = await b.page.goto(base + "/");
    check(r.status() === 401, "the second browser is refused");
    check(await b.page.getByText("This browser is not yet trusted by this home.").isVisible(), "the door's words");
    await b.page.getByRole("button", { name: "Ask a trusted device to let me in" }).click();
    await b.page.waitForURL(base + "/join");
    const shown = (await b.page.locator(".code").textContent()).trim();
    check(/^\d{3} \d{3}$/.test(shown), "the join page shows a code: " + shown);

    await a.page.goto(base + "/devices");
    await a.page.getByLabel("Code").fill(shown);
    await a.page.getByRole("button", { name: "Approve" }).click();
    await a.page.waitForURL(base + "/devices");
    check(await a.page.locator("tbody tr").count() === 2, "the approved device is listed");

    // The join page reloads itself every 5 s and then lands at home with its session.
    await b.page.waitForURL(base + "/", { timeout: 20000 });
    check((await b.page.locator("h1").textContent()).trim() === "Welcome", "the second browser gets in on its own");
    r = await b.page.goto(base + "/join");
    check(r.status() === 410, "the used request shows the expired page");
    check(await b.page.getByText("That request has expired or was already used.").isVisible(), "the expired words");

    await a.page.setViewportSize({ width: 375, height: 800 });
    await a.page.goto(base + "/devices");
    await sidebarBecomes(a.page, "true", "at 375 px the sidebar starts hidden");
    await a.page.screenshot({ path: path.join(process.env.SHOTS, "devices-375.png"), animations: "disabled" });
    await a.page.getByRole("button", { name: "Menu" }).click();
    await sidebarBecomes(a.page, "false", "the menu button opens the drawer");
    await a.page.screenshot({ path: path.join(process.env.SHOTS, "drawer-375.png"), animations: "disabled" });
    await a.page.keyboard.press("Escape");
    await sidebarBecomes(a.page, "true", "Escape closes it");
    await a.page.setViewportSize({ width: 1280, height: 800 });
    await sidebarBecomes(a.page, "false", "at 1280 px the sidebar shows");
    await a.page.screenshot({ path: path.join(process.env.SHOTS, "devices-1280.png"), animations: "disabled" });

    await a.page.emulateMedia({ colorScheme: "dark" });
    await a.page.reload();
    check(await a.page.evaluate(() => document.documentElement.classList.contains("dark")), "the dark theme applies");
    await a.page.screenshot({ path: path.join(process.env.SHOTS, "devices-dark.png"), animations: "disabled" });

    const own = a.page.locator("tr", { hasText: "this device" });
    await own.getByRole("button", { name: "Sign out" }).click();
    await a.page.waitForURL(base + "/");
    check(await a.page.getByText("This browser is not yet trusted by this home.").isVisible(), "signing out lands on the door");

    noViolations();
  } finally {
    await a.context.close();
    await b.context.close();
  }
});
