/*
 * Finds the folder with the guest's restic, from the environment or by running a script, and can
 * put it at the front of PATH. The answer is kept for the life of the process, so later changes to
 * the variable have no effect.
 */
#include "testing/forky_restic.h"

#include <cstdlib>
#include <mutex>

#include "base/context.h"
#include "base/process.h"
#include "base/strings.h"

#ifndef PELMOR_SOURCE_DIR
#error "PELMOR_SOURCE_DIR names the source tree"
#endif

namespace pelmor::testing {

base::Result<std::string> ForkyResticDir() {
  static std::once_flag once;
  static base::Result<std::string> dir = base::Fail(base::Error("not asked"));
  // Runs once even when threads race here. A failure is kept like a success, so the script isn't
  // tried again.
  std::call_once(once, [] {
    // A variable set to nothing counts as unset.
    if (const char* given = std::getenv("PELMOR_FORKY_RESTIC"); given != nullptr && *given) {
      dir = std::string(given);
      return;
    }
    base::RunOptions options;
    options.output = base::OutputMode::kSeparate;
    base::Result<std::string> printed =
        base::RunChecked(base::Context::Background(),
                         {std::string(PELMOR_SOURCE_DIR) + "/testing/forky-restic"}, options);
    if (!printed) {
      dir = base::Fail(printed.error());
      return;
    }
    // Removes the newline that ends the script's output.
    dir = std::string(base::TrimSpace(*printed));
  });
  return dir;
}

base::Status UseForkyRestic() {
  base::Result<std::string> dir = ForkyResticDir();
  if (!dir) return base::Fail(dir.error());
  const char* path = std::getenv("PATH");
  std::string now = path != nullptr ? path : "";
  // Leaves PATH alone when the folder already leads it, so repeated calls don't make it grow. The
  // colon keeps "/opt/a" from matching "/opt/ab:/bin".
  if (now == *dir || now.starts_with(*dir + ":")) return {};
  ::setenv("PATH", (now.empty() ? *dir : *dir + ":" + now).c_str(), 1);
  return {};
}

}  // namespace pelmor::testing
