// Drives the dashboard's care pages with Chromium through playwright-core. Prints one line per
// step; any failure ends the script with status 1 and the reason. The test's scripted host
// answers the directives; this script plays the guest agent where a record changes on its own
// (the end of a backup run) and tells the host when it has seen a restore running.
// Environment, besides steps.cjs's: DASHBOARD (base URL), CODE, FOLDER (the records' folder).
const fs = require("fs");
const path = require("path");
const { check, shows, profile, noViolations, run } = require("../dashboard/steps.cjs");

const base = process.env.DASHBOARD;
const folder = process.env.FOLDER;

run(async () => {
  const { context, page } = await profile("care");
  try {
    await page.goto(base + "/?code=" + process.env.CODE);
    check(new URL(page.url()).pathname === "/", "signed in");

    // An alert dismissed: back on its page, gone once the file shows it.
    await page.goto(base + "/activity");
    check(await page.locator("#alert-disk").isVisible(), "the alert needs attention");
    await page.locator("#alert-disk").getByRole("button", { name: "Dismiss" }).click();
    await page.waitForURL(base + "/activity");
    check(await page.locator("#alert-disk").count() === 0, "the alert is dismissed and gone after the wait");
    check(await page.getByText("Pelmor: the disk is nearly full").count() === 1, "it stays among the recent ones");

    // The name card: "Not now", then a claim from the Secure access page.
    await page.goto(base + "/");
    check(await page.getByRole("button", { name: "Enable encryption" }).isVisible(), "the home page offers the name");
    await page.getByRole("button", { name: "Not now" }).click();
    await page.waitForURL(base + "/");
    check(await page.locator("#address-step").count() === 0, "Not now puts the name step off");
    await page.goto(base + "/secure");
    await page.getByLabel("Email").fill("home@example.org");
    await page.getByRole("button", { name: "Enable encryption" }).click();
    await page.waitForURL(base + "/secure");
    await shows(page, "Check your email", 5000, "a claim shows Check your email and polls");
    check(await page.locator("#address-step[hx-trigger='every 5s']").count() === 1, "the pending card polls");

    // Back up now, followed to its end.
    await page.goto(base + "/backup");
    await page.getByRole("button", { name: "Back up now" }).click();
    await page.waitForURL(base + "/backup");
    const since = await page.locator("#schedule").textContent();
    check(/Backing up… since \d\d:\d\d/.test(since.replace(/\s+/g, " ")), "back up now shows the run since its time");
    const record = JSON.parse(fs.readFileSync(path.join(folder, "backup.json"), "utf8"));
    const at = new Date().toISOString();
    record.nights = [{ at, snapshot: "abcd1234", bytesAdded: 3 * 1048576 }];
    record.ended = { started: at, detail: "done" };
    fs.writeFileSync(path.join(folder, "backup.json.new"), JSON.stringify(record));
    fs.renameSync(path.join(folder, "backup.json.new"), path.join(folder, "backup.json"));
    await shows(page, "Done: 3 MB added.", 15000, "the run's end is shown once");
    await page.reload();
    check(await page.getByText("Done: 3 MB added.").count() === 0, "and not on the next page");

    // Uninstall from the app's own page, then delete the kept copy.
    await page.goto(base + "/apps/vaultwarden");
    await page.getByRole("button", { name: "Uninstall", exact: true }).click();
    await shows(page, "Uninstall Vaultwarden?", 5000, "Uninstall on the app's page asks first");
    check(await page.getByText("at most 2.00 GB").count() === 1, "it says how much is kept");
    await page.getByRole("button", { name: "Uninstall", exact: true }).click();
    await page.waitForURL(base + "/apps");
    await shows(page, "Uninstalled; its data is kept until", 5000, "the uninstalled app keeps a copy");
    await page.getByRole("button", { name: "Delete now" }).click();
    await shows(page, "Delete what Vaultwarden kept?", 5000, "Delete now shows the confirmation");
    await page.getByRole("button", { name: "Delete now" }).click();
    await page.waitForURL(base + "/apps");
    check(await page.getByText("Uninstalled; its data is kept until").count() === 0, "Delete now asks first and deletes");

    // A restore from a backup while the backups card polls.
    await page.goto(base + "/backup");
    await page.locator("#backups a", { hasText: "Details" }).first().click();
    await page.waitForURL(base + "/backup/abcd1234");
    await page.getByRole("button", { name: "Restore" }).first().click();
    await shows(page, "Restore Mealie?", 5000, "the restore asks first");
    await page.getByRole("button", { name: "Restore Mealie" }).click();
    await page.waitForURL(base + "/backup");
    await shows(page, "Restoring Mealie from the backup of", 10000, "the restore is reported while the card polls");
    fs.writeFileSync(path.join(folder, "signals", "restore-seen"), "");
    await shows(page, "Mealie is back as it was in the backup of", 15000, "the restore's success is told");

    noViolations();
  } finally {
    await context.close();
  }
});
