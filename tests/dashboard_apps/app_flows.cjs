// Drives the dashboard's app pages with Chromium through playwright-core; prints one line per
// step, and "FAIL: " with the reason when one fails. The test's scripted host answers the
// directives; this script plays the guest agent: it writes the routes table, the pull records and
// the layer index as an install goes on, and tells the host (signal files) what it has seen.
// Environment, besides steps.cjs's: DASHBOARD (base URL), CODE, FOLDER (the records' folder),
// RECORDS (the pull records' folder), LAYERS (the layer index), SHOTS (a folder for screenshots),
// HASS_HOST and HASS_PORT (Home Assistant's name and the stand-in's port), LOGIN_URL (where
// "Open Home Assistant" must land).
const fs = require("fs");
const path = require("path");
const { check, shows, profile, noViolations, run } = require("../dashboard/steps.cjs");

const base = process.env.DASHBOARD;
const folder = process.env.FOLDER;

// Replaces a record whole, as the guest agent does.
function write(file, value) {
  fs.writeFileSync(file + ".new", JSON.stringify(value));
  fs.renameSync(file + ".new", file);
}

function route(names) {
  const apps = names.map((name) => name === "home-assistant"
      ? { name, hosts: [process.env.HASS_HOST], address: "127.0.0.1",
          routes: [{ listen: "name", to: "http://:" + process.env.HASS_PORT + "/" }] }
      : { name, address: "10.0.0.2" });
  write(path.join(folder, "routes.json"), { apps });
}

const layers = [];
function layer(bytes) {
  layers.push({ id: "l" + layers.length, "compressed-size": bytes, created: new Date().toISOString() });
  write(process.env.LAYERS, layers);
}

function pull(app, size) {
  write(path.join(process.env.RECORDS, "pull-" + app + ".json"),
        { app, size, started: new Date().toISOString() });
}

function signal(name) {
  fs.writeFileSync(path.join(folder, "signals", name), "");
}

// The badge of `title`'s row on the home page's app list, once it reads `phase`.
async function phase(page, title, phase, what) {
  const row = page.locator("section.rows > .row", { hasText: title });
  try {
    await row.locator(".badge", { hasText: phase }).waitFor({ timeout: 15000 });
  } catch (e) {
    throw new Error(what + " (the row reads: " + await row.allTextContents() + ")");
  }
  console.log("ok: " + what);
}

// Waits for the next answer of `fragment` to be 204 with HX-Refresh, and for the page's reload.
async function settles(page, fragment, start, what) {
  const settled = page.waitForResponse((r) => r.url().includes(fragment) && r.status() === 204 &&
                                              r.headers()["hx-refresh"] === "true",
                                       { timeout: 20000 });
  const reloaded = page.waitForEvent("load", { timeout: 25000 });
  start();
  try {
    await settled;
    await reloaded;
  } catch (e) {
    throw new Error(what);
  }
  console.log("ok: " + what);
}

// The page stays where it is: a mark set before is still there.
async function marked(page) { await page.evaluate(() => { window.pelmorMark = 1; }); }
async function stillMarked(page) { return page.evaluate(() => window.pelmorMark === 1); }

run(async () => {
  const { context, page } = await profile("apps", [
      "--host-resolver-rules=MAP " + process.env.HASS_HOST + " 127.0.0.1:" + process.env.HASS_PORT]);
  try {
    await page.goto(base + "/?code=" + process.env.CODE);
    check(new URL(page.url()).pathname === "/", "signed in");

    // The chooser: two apps, sent with "files" first; the list follows them to the end.
    const box = (name) => page.locator("#chooser input[name=app][value=" + name + "]");
    check(await box("files").isChecked() && !(await box("vaultwarden").isChecked()) &&
              !(await box("paperless").isChecked()) && (await box("immich").count()) === 0,
          "the chooser ticks Files and leaves the others");
    await box("vaultwarden").check();
    pull("files", 100e6);
    layer(40e6);
    await page.getByRole("button", { name: "Install", exact: true }).click();
    await page.waitForURL(base + "/");
    check((await page.locator("h1").textContent()).trim() === "Setting up", "the home page is setting up");
    await phase(page, "Files", "Downloading", "Files downloads");
    await phase(page, "Vaultwarden", "Waiting", "Files downloads while Vaultwarden waits");
    check(await page.locator("section.rows > .row", { hasText: "Files" }).locator("progress[value='40'][title='40 MB of 100 MB']").count() === 1,
          "its bar stands at 40 %, 40 MB of 100 MB");
    await page.screenshot({ path: path.join(process.env.SHOTS, "home-installing.png"), animations: "disabled" });
    await page.goto(base + "/apps");
    await shows(page, "Then Vaultwarden.", 5000, "the installing card says what follows");
    await page.goto(base + "/");
    layer(60e6);
    await phase(page, "Files", "Installing", "Files installs once downloaded");
    route(["files"]);
    await new Promise((r) => setTimeout(r, 5));  // the next pull starts after the last layer
    pull("vaultwarden", 50e6);
    layer(20e6);
    await phase(page, "Vaultwarden", "Downloading", "Vaultwarden downloads once Files is in");
    layer(30e6);
    await phase(page, "Vaultwarden", "Installing", "Vaultwarden installs once downloaded");
    await settles(page, "/f/apps-running", () => { route(["files", "vaultwarden"]); signal("set-installed"); },
                  "the list ends with 204 and HX-Refresh and the page reloads");
    check((await page.locator("h1").textContent()).trim() === "Home", "the home page is Home");
    check(await page.getByRole("heading", { name: "Apps running", exact: true }).count() === 1 &&
              await page.locator("a[href='/apps/files']", { hasText: "Details" }).count() === 1 &&
              await page.locator("a[href='/apps/vaultwarden']", { hasText: "Details" }).count() === 1,
          "both apps are running");

    // A failed install says why; Try again installs it.
    await page.goto(base + "/apps");
    await page.locator("#app-paperless").getByRole("button", { name: "Install Paperless" }).click();
    await page.waitForURL(base + "/apps");
    await shows(page, "Could not install Paperless: the image did not pull", 15000, "the failure is shown");
    check(await page.locator("#app-paperless").getByRole("button", { name: "Try again" }).count() === 1,
          "a failed install says why and offers Try again");
    await page.locator("#app-paperless").getByRole("button", { name: "Try again" }).click();
    await page.waitForURL(base + "/apps");
    route(["files", "vaultwarden", "paperless"]);
    signal("paperless-installed");
    await page.locator("#app-paperless", { hasText: "Installed and running." }).waitFor({ timeout: 20000 })
        .catch(() => { throw new Error("Try again installs it"); });
    console.log("ok: Try again installs it");

    // A wish: the coming-soon card is swapped in place.
    await marked(page);
    await page.locator("#app-immich").getByRole("button", { name: "I want this" }).click();
    await shows(page, "Your wish is recorded.", 15000, "the wish is recorded");
    check(await stillMarked(page) && page.url() === base + "/apps" &&
              await page.locator("#app-immich").getByRole("button", { name: "Never mind" }).count() === 1,
          "the wish swaps the card in place");
    await page.locator("#app-immich").getByRole("button", { name: "Never mind" }).click();
    await page.locator("#app-immich").getByRole("button", { name: "I want this" }).waitFor({ timeout: 15000 })
        .catch(() => { throw new Error("Never mind takes the wish back in place"); });
    check(await stillMarked(page), "Never mind takes the wish back in place");

    // The storage card: measuring, then measured; Clear swaps it in place.
    await page.goto(base + "/apps/files");
    await shows(page, "Measuring… (", 10000, "the storage card is measuring");
    await page.locator("#storage", { hasText: "250 MB on disk" }).waitFor({ timeout: 20000 })
        .catch(() => { throw new Error("the storage card polls until it is measured"); });
    check(await page.locator("#storage[hx-trigger='every 5s']").count() === 0,
          "the storage card polls until it is measured");
    await marked(page);
    await page.locator("#storage").getByRole("button", { name: "Clear" }).click();
    await shows(page, "Cleared. The app is starting again and rebuilds what it needs", 10000, "the cache is cleared");
    check(await stillMarked(page) && await page.locator("#storage").count() === 1,
          "Clear empties the cache and swaps the card");

    // The history: the banner, the tint, and an undo through its confirmation.
    await shows(page, "Files is not working", 5000, "the banner shows");
    check(await page.getByText("Undoing takes it back to").count() === 1 &&
              await page.locator(".alert[data-variant=attention] button", { hasText: "Undo these changes" }).count() === 1,
          "the banner offers the last healthy state");
    const rows = page.locator("ol.history > li");
    check(await rows.count() === 3, "three rows");
    // Still rows: scrolled into view at once, the middle one focused without scrolling again.
    await page.mouse.move(0, 0);
    await rows.nth(1).evaluate((li) => {
      li.scrollIntoView({ block: "center", behavior: "instant" });
      li.focus({ preventScroll: true });
    });
    const boxes = [];
    for (let i = 0; i < 3; i++) boxes.push(await rows.nth(i).boundingBox());
    const shot = await page.screenshot({ path: path.join(process.env.SHOTS, "history-tint.png") });
    const pixels = await page.evaluate(async ({ png, boxes }) => {
      const img = new Image();
      img.src = "data:image/png;base64," + png;
      await img.decode();
      const canvas = document.createElement("canvas");
      canvas.width = img.width;
      canvas.height = img.height;
      const g = canvas.getContext("2d");
      g.drawImage(img, 0, 0);
      return boxes.map((b) => Array.from(g.getImageData(Math.round(b.x + 3), Math.round(b.y + b.height / 2), 1, 1).data).join(","));
    }, { png: shot.toString("base64"), boxes });
    const styles = await rows.evaluateAll((items) => items.map((li) => getComputedStyle(li).backgroundColor));
    check(pixels[0] === pixels[1] && pixels[1] !== pixels[2] && styles[0] === styles[1] && styles[1] !== styles[2],
          "a focused row and the rows above it are tinted, those below are not (pixels " + pixels.join(" | ") +
              "; styles " + styles.join(" | ") + ")");
    check(await rows.nth(1).locator(".undo button").isVisible() && !(await rows.nth(2).locator(".undo button").isVisible()),
          "the focused row shows its undo button");
    await rows.nth(1).locator(".undo button").click();
    await shows(page, "Undo these changes?", 5000, "the confirmation");
    check(await page.getByText("Updated to 2.0, and everything after it.").count() === 1 &&
              await page.getByText("Files goes back to how it was at").count() === 1,
          "undo asks first");
    await page.getByRole("button", { name: "Undo these changes" }).click();
    await page.waitForURL(base + "/apps/files");
    await shows(page, "Undoing Updated to 2.0…", 5000, "the card reports the undo while it runs");
    check(await page.locator("#history[hx-trigger='every 5s']").count() === 1, "the card polls");
    await settles(page, "/f/history", () => signal("undo-seen"), "the undo's end reloads the page");
    check(await page.getByText("Undoing Updated to 2.0").count() === 0, "and it is no longer reported");

    // Open Home Assistant: a new browsing context lands on its login address.
    route(["files", "vaultwarden", "paperless", "home-assistant"]);
    await page.goto(base + "/apps/home-assistant");
    const [opened] = await Promise.all([
      context.waitForEvent("page"),
      page.getByRole("button", { name: "Open Home Assistant" }).click(),
    ]);
    await opened.waitForLoadState("load");
    check(opened.url() === process.env.LOGIN_URL,
          "Open Home Assistant lands on its login address (" + opened.url() + ")");
    check((await opened.content()).includes("Home Assistant's front end"), "the stand-in answered it");

    noViolations();
  } finally {
    await context.close();
  }
});
