// The VM's console in this console (its raw mode, Ctrl-] to leave) comes with the Windows
// console work; until then the verb says so, before arming anything in the VM.
#include <fmt/format.h>

#include "agent/cli/verbs.h"
#include "base/windows_pending.h"

namespace pelmor::cli {

int runDebug(const base::Context&, const Words& words, std::ostream&, std::ostream& err) {
  if (words.empty() || words[0] != "shell") {
    err << "usage: pelmor debug shell\n";
    return 2;
  }
  err << fmt::format("pelmor debug shell: {}\n", base::NotBuiltForWindows("the VM's console"));
  return 1;
}

}  // namespace pelmor::cli
