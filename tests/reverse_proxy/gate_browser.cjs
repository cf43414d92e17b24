// Drives Chromium through the reverse proxy's gate with playwright-core: signed in at the
// dashboard on its .local name, the browser opens a gated app by its own host (round the
// dashboard's open page for a hop code, which the proxy redeems into the app host's cookie), sees
// the app with the household's user, and comes back without a round trip; then a hop carries the
// session to the household's remote name over TLS (a test CA the profile trusts), where the same
// app opens by its remote host. Prints one line per step; a failure ends with status 1.
// Environment: PLAYWRIGHT, CHROMIUM, CODE, REMOTE (the remote name), SECRET (the app's gate key),
// PROFILES (a folder for the profile).
const path = require("path");
const { chromium } = require(process.env.PLAYWRIGHT);

const remote = process.env.REMOTE;

function check(ok, what) {
  if (!ok) throw new Error(what);
  console.log("ok: " + what);
}

// The JSON the recording app answered with, from the page's text.
async function recorded(page) {
  return JSON.parse(await page.locator("body").innerText());
}

function header(record, name) {
  const found = record.headers.find(([k]) => k.toLowerCase() === name.toLowerCase());
  return found ? found[1] : undefined;
}

(async () => {
  const args = ["--disable-background-networking", "--disable-component-update",
                "--no-first-run", "--disable-sync", "--host-resolver-rules=MAP * 127.0.0.1"];
  if (process.getuid && process.getuid() === 0) args.push("--no-sandbox");
  const context = await chromium.launchPersistentContext(
      path.join(process.env.PROFILES, "household"),
      { executablePath: process.env.CHROMIUM, headless: true, args });
  const page = context.pages()[0] || await context.newPage();
  const seen = [];
  page.on("request", (r) => { if (r.isNavigationRequest()) seen.push(r.url()); });
  try {
    let r = await page.goto("http://pelmor.local/?code=" + process.env.CODE);
    check(r.status() === 200 && new URL(page.url()).pathname === "/",
          "the code signs the browser in at pelmor.local");

    seen.length = 0;
    r = await page.goto("http://pelmor-files.local/docs/a%20b?x=1");
    check(r.status() === 200 && page.url() === "http://pelmor-files.local/docs/a%20b?x=1",
          "the gated app opens at the address asked for");
    check(seen.some((u) => u.startsWith("http://pelmor.local/open/files?")),
          "the way went round the dashboard's open page");
    check(seen.some((u) => u.startsWith("http://pelmor-files.local/docs/a%20b?") &&
                           u.includes("pelmor_hop=")),
          "the dashboard sent a hop code to the app's host");
    let record = await recorded(page);
    check(record.path === "/docs/a%20b?x=1", "the app sees the path without the hop code");
    check(header(record, "X-Forwarded-User") === "owner", "the app sees the household's user");
    check(header(record, "X-Files-Key") === process.env.SECRET, "the app sees its gate key");
    check(!(header(record, "Cookie") || "").includes("pelmor_session"),
          "the session cookie stays with the proxy");
    const cookies = await context.cookies("http://pelmor-files.local");
    const session = cookies.find((c) => c.name === "pelmor_session");
    check(session && session.httpOnly && !session.secure && session.sameSite === "Lax",
          "the app host holds an HttpOnly, Lax session cookie, not Secure on plain HTTP");

    seen.length = 0;
    r = await page.goto("http://pelmor-files.local/again");
    check(r.status() === 200 && seen.length === 1, "the next visit goes straight to the app");

    seen.length = 0;
    r = await page.goto("http://pelmor.local/hop?name=" + remote + "&to=/");
    check(r.status() === 200 && page.url() === "https://" + remote + "/",
          "the hop carries the session to the remote name over TLS");
    check(seen.some((u) => u.startsWith("https://" + remote + "/?hop=")),
          "the remote name got a hop code");
    check(await page.title() === "Pelmor", "the remote name shows the signed-in dashboard");
    const far = (await context.cookies("https://" + remote)).find((c) => c.name === "pelmor_session");
    check(far && far.secure, "the remote name's session cookie is Secure");

    seen.length = 0;
    r = await page.goto("https://files." + remote + "/far");
    check(r.status() === 200 && page.url() === "https://files." + remote + "/far",
          "the app opens by its remote host");
    check(seen.some((u) => u.startsWith("https://" + remote + "/open/files?")),
          "round the remote name's open page, over TLS");
    record = await recorded(page);
    check(header(record, "X-Forwarded-User") === "owner", "the app sees the user there too");
    const there = (await context.cookies("https://files." + remote)).find((c) => c.name === "pelmor_session");
    check(there && there.secure, "the app's remote host cookie is Secure");
  } catch (e) {
    console.log("FAIL: " + e.message);
    console.log("seen: " + seen.join(" "));
    process.exitCode = 1;
  } finally {
    await context.close();
  }
})();
