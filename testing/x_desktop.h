// Windows programs on a desktop under Wine, for the tests of windows, boxes and the
// notification area: an X server of the test's own (Xvfb), Wine's virtual desktop on it, and
// the build machine's X programs (xdotool, xwd) to look and press as a person would.
#pragma once

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/runner.h"
#include "testing/peer.h"

// Skips the test, or fails it where peers are required, when the build machine lacks the X
// programs.
#define PELMOR_SKIP_WITHOUT_X_PROGRAMS()                                           \
  do {                                                                             \
    if (!::pelmor::testing::HaveXPrograms()) {                                     \
      PELMOR_SKIP_WITHOUT_PEER(                                                    \
          "Xvfb, xdotool, xwd and wine (Debian's xvfb, xdotool, x11-apps, wine)"); \
    }                                                                              \
  } while (0)

namespace pelmor::testing {

// Runs programs of the machine Wine runs on (argv[0] a path there, "/usr/bin/xdotool"), which
// the process runner cannot: under Wine such a process joins no job object, takes the Windows
// environment of its parent rather than the block it is given, writes to the parent's own
// output rather than to the handles it is given, and leaves no handle to wait on. So a fixed
// shell line (the words come to it as arguments, never as text of it) runs the program into a
// file and marks its end by renaming the file; the answer is that file's text, and the exit is
// 0 whenever the program came to an end.
class HostRunner final : public base::CommandRunner {
 public:
  base::RunResult Run(const base::Context& ctx, std::vector<std::string> argv,
                      base::RunOptions options = {}) override;
};

// A program of the host with the display `display`, given a minute; what it printed.
std::string OnHost(std::vector<std::string> argv, const std::string& display,
                   const base::Context& ctx = base::Context::Background());

// Whether the build machine has Xvfb, xdotool, xwd and wine.
bool HaveXPrograms();

// An X server of the test's own, alive while the object is and at most two minutes.
class XServer {
 public:
  XServer();
  // Ended by the process id its lock file names, which ends the run that started it (and that
  // run clears its output file); a server that never came up is left to its two minutes.
  ~XServer();

  const std::string& display() const { return display_; }
  // Whether clients reach it yet.
  bool Up() const;
  // Waits up to 20 s for Up.
  bool WaitUp() const;

 private:
  std::string display_;
  std::function<void()> stop_;
  std::jthread server_;
};

// `program` (a Windows path) with `words` on `x`, on Wine's virtual desktop named `desktop`
// (1024 × 768); what it printed. A Windows program started by a Windows program takes the
// display of Wine's session, which has none, so the program starts on a desktop of its own,
// opened by Wine's own starter with the display in its environment. The starter that opens the
// desktop returns once the desktop's last program has ended; on a desktop already open it starts
// the program and returns at once, and the program's output is lost.
std::string OnDesktop(const XServer& x, const std::string& desktop, const std::string& program,
                      const std::vector<std::string>& words,
                      const base::Context& ctx = base::Context::Background());

// The first shown X window whose name matches `pattern` (xdotool's regular expression), waited
// for up to `wait`; empty when none came. Wine gives hidden windows X windows too, never shown.
std::string FindXWindow(const XServer& x, const std::string& pattern,
                        std::chrono::milliseconds wait);

// A picture of the whole screen into `shot` (a path on the build machine, an xwd file:
// `xwdtopnm | pnmtopng` shows it); empty on success, else what xwd said.
std::string Screenshot(const XServer& x, const std::string& shot);

}  // namespace pelmor::testing
