// The holder's identity as our launches write it.
#include "agent/platform/tap_holder.h"

namespace pelmor::platform {
namespace {

// Matched from the start of an argument, so the options must come in this order.
constexpr std::string_view kControlChardev = "socket,id=pelmorctl,path=";

}  // namespace

namespace internal {

std::string controlSocketOf(const std::vector<std::string>& qemu_args) {
  for (const std::string& arg : qemu_args) {
    if (!arg.starts_with(kControlChardev)) continue;
    std::string path;
    // A doubled comma is one comma of the path and a single one ends it:
    // "/a,,b/run/ctl.sock,server=on" gives "/a,b/run/ctl.sock".
    for (size_t i = kControlChardev.size(); i < arg.size(); ++i) {
      if (arg[i] != ',') {
        path += arg[i];
      } else if (i + 1 < arg.size() && arg[i + 1] == ',') {
        path += ',';
        ++i;
      } else {
        break;
      }
    }
    return path;
  }
  return {};
}

}  // namespace internal

}  // namespace pelmor::platform
