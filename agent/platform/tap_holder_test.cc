/*
 * Checks how the control socket path is read from QEMU arguments, and that an empty device name
 * has no holder. Neither test needs a TAP device.
 */
#include "agent/platform/tap_holder.h"

#include <gtest/gtest.h>

namespace pelmor::platform {
namespace {

TEST(ControlSocketOf, ReadsThePathOfTheGuestsControlChardev) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  // The cases cover a path ended by an option, a doubled comma, a path that runs to the end of the
  // argument, and another chardev's id.
  for (const Case& c : std::vector<Case>{
           {{"qemu", "-chardev", "socket,id=pelmorctl,path=/d/run/ctl.sock,server=on,wait=off"},
            "/d/run/ctl.sock"},
           {{"-chardev", "socket,id=pelmorctl,path=/a,,b/run/ctl.sock,server=on"},
            "/a,b/run/ctl.sock"},
           {{"-chardev", "socket,id=pelmorctl,path=/end"}, "/end"},
           {{"-chardev", "socket,id=pelmoradmin,path=/d/run/admin-port.sock,server=on"}, ""},
           {{"qemu", "-machine", "none"}, ""},
           {{}, ""},
       }) {
    EXPECT_EQ(internal::controlSocketOf(c.args), c.want) << c.want;
  }
}

TEST(TapHeldBy, NoNameIsHeldByNobody) { EXPECT_EQ(TapHeldBy("").has_value(), false); }

}  // namespace
}  // namespace pelmor::platform
