// Who holds a TAP device open: a TAP made without multiple queues takes one holder, and QEMU's
// answer to a second ("could not configure /dev/net/tun ... Device or resource busy") names
// neither the device's owner nor what to do, so a launch asks first.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelmor::platform {

struct TapHolder {
  uint32_t pid = 0;
  // The process's program name as the kernel keeps it ("qemu-system-x86").
  std::string program;
  // The control socket of a guest that one of our agents launched (its QEMU's "pelmorctl"
  // chardev); empty for any other holder.
  std::string control_sock;
};

// The process in this thread's network namespace, other than this one, that holds the TAP
// device `ifname` open; nullopt when none does or the system cannot tell.
std::optional<TapHolder> TapHeldBy(std::string_view ifname);

namespace internal {

// The guest control socket named by QEMU arguments (the path of the "pelmorctl" socket chardev,
// ",," read as one comma); empty when there is none.
std::string controlSocketOf(const std::vector<std::string>& qemu_args);

}  // namespace internal
}  // namespace pelmor::platform
