/*
 * Keeps the page scripts as constants and hashes those same bytes for the policy, so an edited
 * script brings its new hash along. A page must embed what ThemeScript and DrawerScript return
 * byte for byte, whitespace included, or the browser refuses to run it.
 */
#include "dashboard/scripts.h"

#include "base/base64.h"
#include "base/crypto/sha256.h"

namespace pelmor::dashboard {
namespace {

// The delimiter is not one clang-format takes for a language it would reformat.
constexpr std::string_view kTheme =
    R"inline(if (matchMedia("(prefers-color-scheme: dark)").matches) document.documentElement.classList.add("dark");)inline";

// While closed, inert keeps focus and clicks out of the sidebar, which aria-hidden alone would not
// do.
constexpr std::string_view kDrawer = R"inline((function () {
  var bar = document.querySelector("aside.sidebar");
  if (!bar) return;
  var wide = matchMedia("(min-width: 48rem)");
  function set(open) {
    bar.setAttribute("aria-hidden", String(!open));
    if (open) bar.removeAttribute("inert"); else bar.setAttribute("inert", "");
  }
  function rule() { set(wide.matches); }
  rule();
  wide.addEventListener("change", rule);
  bar.dataset.sidebarInitialized = "true";
  var menu = document.querySelector(".topbar button");
  if (menu) menu.addEventListener("click", function () { set(true); });
  bar.addEventListener("click", function (e) { if (e.target === bar) rule(); });
  document.addEventListener("keydown", function (e) { if (e.key === "Escape") rule(); });
})();)inline";

std::string HashSource(std::string_view script) {
  // The leading space separates this source from the one before it; the digest is encoded raw, not
  // as hex.
  return " 'sha256-" + base::kBase64Std.Encode(crypto::Sha256(script)) + "'";
}

}  // namespace

std::string_view ThemeScript() { return kTheme; }
std::string_view DrawerScript() { return kDrawer; }

std::string ContentSecurityPolicy() {
  return "script-src 'self'" + HashSource(kTheme) + HashSource(kDrawer) +
         "; frame-ancestors 'none'";
}

}  // namespace pelmor::dashboard
