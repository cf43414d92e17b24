#include <sched.h>

#include <cerrno>

#include "base/process.h"
#include "testing/private_network.h"

namespace pelmor::testing {

base::Status EnterPrivateNetwork(const std::vector<std::string>& links) {
  if (::unshare(CLONE_NEWNET) != 0) {
    return base::Fail(base::Wrapf(base::Error::FromErrno(errno), "unshare a network namespace"));
  }
  std::vector<std::vector<std::string>> commands = {{"ip", "link", "set", "lo", "up"}};
  for (const std::string& link : links) {
    // A veth pair (this kernel has no dummy links); the far end only keeps the near one up.
    const std::string far = "p-" + link;
    commands.push_back({"ip", "link", "add", "name", link, "type", "veth", "peer", "name", far});
    commands.push_back({"ip", "link", "set", far, "up"});
    commands.push_back({"ip", "link", "set", link, "up"});
  }
  for (const auto& argv : commands) {
    if (auto ok = base::RunChecked(base::Context::Background(), argv); !ok) {
      return base::Fail(ok.error());
    }
  }
  return {};
}

}  // namespace pelmor::testing
