// The household's device on the pretend LAN, driving the dashboard with Chromium through
// playwright-core: pelmor.local mapped to the address the device's avahi resolved, as a browser on
// a household's network reaches it. Prints one line per step; any failure ends the script with
// status 1 and the reason.
// Environment, besides steps.cjs's: LINK (the one-time link the run printed), ADDRESS (what
// pelmor.local resolved to), SHOTS (the test's output folder), STEP: "home" signs in with the
// link and looks at the home page; "again" signs in with the link of a later run; "broker"
// installs the broker from the chooser, its progress on the home page, until it runs, and prints
// how devices connect as its page shows it ("broker: <host> <port> <user> <password>"); "backup"
// confirms the household key saved, chooses the backup folder FOLDER and backs up now; "restore"
// restores the broker from the newest backup in the list; "uninstall" uninstalls it with a kept
// copy (the household's profile keeps its session between steps).
const path = require("path");
const { check, shows, profile, noViolations, run, installPhases, backUpNow, uninstallKeepingCopy } =
    require("../dashboard/steps.cjs");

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
    else if (process.env.STEP === "again") await signIn(page);
    else if (process.env.STEP === "broker") await broker(page);
    else if (process.env.STEP === "backup") await backup(page);
    else if (process.env.STEP === "restore") await restore(page);
    else if (process.env.STEP === "uninstall") await uninstallKeepingCopy(page, base, "mosquitto", "Mosquitto");
    else throw new Error("no step " + process.env.STEP);
    noViolations();
  } finally {
    await context.close();
  }
});

async function signIn(page) {
  await page.goto(link.href);
  check(new URL(page.url()).pathname === "/", "the link signs in and lands on the home page");
}

async function home(page) {
  await signIn(page);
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
  // The About card's items for devices, each a code of its row.
  const item = (name) => page.locator(`xpath=//div[@class="row"][dt="${name}"]/dd/code`);
  const password = item("Password");
  for (const end = Date.now() + 60000; await password.count() === 0 && Date.now() < end;) {
    await page.waitForTimeout(2000);
    await page.reload();
  }
  check(await password.count() === 1, "the broker's page shows the devices' password");
  const address = await item("Address").allTextContents();
  check(address.length === 2, "the address is a name and a port");
  const said = [...address, await item("User name").textContent(), await password.textContent()];
  await page.screenshot({ path: path.join(process.env.SHOTS, "broker.png"), fullPage: true,
                          animations: "disabled" });
  console.log("shot: " + path.join(process.env.SHOTS, "broker.png"));
  console.log("broker: " + said.map((text) => text.trim()).join(" "));
}

async function backup(page) {
  const folder = process.env.FOLDER;
  await page.goto(base + "/backup");
  const key = page.locator("#key-step p.key");
  await key.waitFor({ timeout: 120000 });
  check((await key.textContent()).trim().length > 0, "the backup page shows the household key");
  await page.getByRole("button", { name: "I have saved the key", exact: true }).click();
  await page.locator("#key-step").waitFor({ state: "detached", timeout: 120000 })
      .catch(() => { throw new Error("the key, said saved, stays in sight"); });
  // The card goes with the old page; the schedule comes with the page the answer leads to.
  const schedule = await page.locator("#schedule").waitFor({ timeout: 120000 }).then(() => true, () => false);
  check(schedule, "the key, said saved, gives way to the schedule");

  await page.locator("#backup-folder-field").fill(folder);
  await page.getByRole("button", { name: "Change", exact: true }).click();
  await shows(page, "Change the backup folder?", 60000, "a new folder is asked about first");
  await page.getByRole("button", { name: "Change folder", exact: true }).click();
  await page.waitForURL(base + "/backup");
  check(await page.locator("#backup-folder-field").inputValue() === folder,
        "the backup page names the household's folder");
  await backUpNow(page, base);
}

async function restore(page) {
  await page.goto(base + "/backup");
  await page.locator("#backups a", { hasText: "Details" }).first().click();
  await page.getByRole("button", { name: "Restore", exact: true }).first().click();
  await shows(page, "Restore Mosquitto?", 60000, "the restore asks first");
  const pressed = Date.now();
  await page.getByRole("button", { name: "Restore Mosquitto", exact: true }).click();
  await shows(page, "Mosquitto is back as it was in the backup of", 20 * 60 * 1000,
              "the backups card says the broker is back as it was");
  console.log(`restore: ${Math.round((Date.now() - pressed) / 1000)} s`);
}
