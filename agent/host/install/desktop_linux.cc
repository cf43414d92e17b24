#include <unistd.h>

#include <iostream>

#include "agent/host/install/desktop.h"
#include "base/executable.h"

namespace pelmor::host {
namespace {

class linuxElevation final : public Elevation {
 public:
  bool Elevated() override { return ::geteuid() == 0; }
  base::Result<std::string> OwnPath() override { return base::Executable(); }
  base::Result<int> RunElevated(const std::string&, const std::string&) override {
    return base::Fail(base::Error("this machine has no administrator prompt"));
  }
};

// A terminal's console: never one of its own, so no window mode and nothing to change.
class terminalConsole final : public Console {
 public:
  bool Windowed() override { return false; }
  void NoQuickEdit() override {}
  void HideConsole() override {}
};

// A terminal has no boxes: the text goes to standard error and a question reads as declined.
// The commands ask boxes only in a window of their own, which a terminal never is.
class terminalDialogs final : public Dialogs {
 public:
  int MessageBox(const std::string& text, uint32_t style) override {
    std::cerr << text << "\n";
    return (style == kBoxQuestion || style == kBoxDangerousNo) ? kButtonNo : kButtonOk;
  }
  std::optional<TaskDialogAnswer> TaskDialog(const std::string&, const std::string&,
                                             const std::string&, bool) override {
    return std::nullopt;
  }
};

}  // namespace

std::unique_ptr<Elevation> ThisMachineElevation() { return std::make_unique<linuxElevation>(); }
std::unique_ptr<Dialogs> ThisMachineDialogs() { return std::make_unique<terminalDialogs>(); }
std::unique_ptr<Console> ThisMachineConsole() { return std::make_unique<terminalConsole>(); }

}  // namespace pelmor::host
