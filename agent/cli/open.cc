// The verb `open`: a one-time link to the dashboard, the browser that opens it trusted.
#include <fmt/format.h>

#include "agent/cli/account.h"
#include "agent/cli/installed_apps.h"
#include "agent/cli/options.h"
#include "agent/cli/outcome_print.h"
#include "agent/cli/state.h"
#include "agent/cli/submit.h"
#include "agent/cli/verbs.h"
#include "base/duration.h"
#include "base/json.h"
#include "base/strings.h"

namespace pelmor::cli {
namespace {

// How long the code in the link works.
constexpr base::Duration kLinkLife = std::chrono::minutes(10);

// The JSON payload of the "dashboard" directive. runDashboard fills it by position and all three
// fields are strings, so a changed order would still compile and send the values under the wrong
// names.
struct dashboardAsk {
  std::string language;
  std::string name;
  std::string username;
};
PELMOR_JSON_FIELDS(dashboardAsk, (language, "language"), (name, "name"), (username, "username"));

}  // namespace

// Asks the agent for the link and prints what comes back in the outcome's detail.
int runDashboard(const base::Context& ctx, const Words& words, std::ostream& out,
                 std::ostream& err) {
  std::string sock, name, user, lang;
  // Looked up once and used twice: as the default username and as the key to the default display
  // name.
  const std::string account = accountUser();
  Options options("pelmor open", err);
  options.Sock(&sock);
  options.set().StringVar(&name, "name", accountName(account),
                          "your display name (counts at the first open only)");
  options.set().StringVar(&user, "user", account,
                          "your username in every app (counts at the first open only)");
  options.set().StringVar(&lang, "lang", accountLang(),
                          "your language, two letters (counts at the first open only)");
  if (!options.Parse(words)) return 2;
  if (!options.Args().empty()) {
    err << "pelmor open: takes no arguments\n";
    return 2;
  }
  base::Result<std::string> payload = base::EncodeJson(dashboardAsk{lang, name, user});
  if (!payload) return reportError(payload.error(), err);
  base::Result<api::DirectiveOutcome> outcome = submit(ctx, sock, "dashboard", *payload);
  if (!outcome) return reportError(outcome.error(), err);
  // Reaching the agent is not enough: an outcome in another state is printed with its detail and
  // ends in 1.
  if (outcome->state != api::kStateDone) {
    err << fmt::format("pelmor: {}: {}\n", outcome->state, outcome->detail);
    return 1;
  }
  // The apps are read from the cache folder on this machine, not from the agent's answer. An empty
  // line is skipped together with its blank line.
  if (std::string apps = installedLine(installedApps(state().app_cache_dir)); !apps.empty()) {
    out << apps << ".\n\n";
  }
  // The payload does not carry kLinkLife, so a change to it alters this sentence and not what the
  // agent is asked for.
  out << fmt::format("open this in a browser within {} (it works once):\n\n",
                     base::FormatDuration(kLinkLife));
  // The detail may hold several links, one on each line, and each is printed indented on its own
  // line.
  for (const std::string& link : base::Split(outcome->detail, "\n")) out << "  " << link << "\n";
  out << "\n";
  return 0;
}

}  // namespace pelmor::cli
