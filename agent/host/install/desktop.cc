#include "agent/host/install/desktop.h"

#include <iostream>

namespace pelmor::host {
namespace {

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

std::unique_ptr<Dialogs> ThisMachineDialogs() { return std::make_unique<terminalDialogs>(); }
std::unique_ptr<Console> ThisMachineConsole() { return std::make_unique<terminalConsole>(); }

}  // namespace pelmor::host
