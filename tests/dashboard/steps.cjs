// The steps the dashboard's browser scripts share: each prints "ok: <what>" when it holds and
// throws with <what> when it does not, so that a script's output reads as its list of checks.

function check(ok, what) {
  if (!ok) throw new Error(what);
  console.log("ok: " + what);
}

// Waits up to `timeout` ms for `text` on `page`.
async function shows(page, text, timeout, what) {
  try {
    await page.getByText(text).first().waitFor({ timeout });
  } catch (e) {
    throw new Error(what);
  }
  console.log("ok: " + what);
}

module.exports = { check, shows };
