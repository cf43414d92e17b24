/*
 * Walks the argument list once, filling one transient as it goes, and checks only at the end that
 * a unit and a command were found. Arguments and properties it does not know are skipped, so an
 * unsupported option is no error.
 */
#include "agent/platform/transient.h"

#include <optional>

#include "base/parse_int.h"

namespace pelmor::platform::internal {

namespace {

constexpr std::string_view kLogPrefix = "append:";

}  // namespace

base::Result<transient> parseTransient(const std::vector<std::string>& args) {
  transient t;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--") {
      t.exec.assign(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      break;
    }
    if (arg.starts_with("--unit=")) {
      t.unit = arg.substr(7);
      continue;
    }
    // Takes the next argument whatever it is, even "--"; a last "-p" with nothing after it is
    // skipped.
    if (arg == "-p" && i + 1 < args.size()) {
      std::string_view prop = args[++i];
      size_t eq = prop.find('=');
      if (eq == std::string_view::npos) continue;
      std::string_view key = prop.substr(0, eq);
      std::string_view value = prop.substr(eq + 1);
      if ((key == "StandardOutput" || key == "StandardError") && value.starts_with(kLogPrefix)) {
        t.log = std::string(value.substr(kLogPrefix.size()));
      }
      if (key == "Restart") {
        // Both flags are set anew each time, so a later Restart=no undoes an earlier
        // Restart=always.
        t.restart = value == "always" || value == "on-failure";
        t.on_failure = value == "on-failure";
      }
      if (key == "RestartSec") {
        std::optional<uint64_t> sec = base::ParseUint64(value);
        // A rejected value leaves restart_sec as it was: 3600 is taken, 3601 is not.
        if (sec && *sec <= 3600) t.restart_sec = static_cast<int>(*sec);
      }
      if (key == "NetworkNamespacePath") t.network_namespace = std::string(value);
    }
  }
  if (t.unit.empty() || t.exec.empty()) {
    return base::Fail(
        base::Error("platform: a transient unit needs --unit= and a command after --"));
  }
  return t;
}

}  // namespace pelmor::platform::internal
