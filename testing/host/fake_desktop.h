// The desktop of the install and uninstall commands for tests: administrator rights and the
// elevated copy's outcome, the console's window mode, and dialogs that answer as scripted and
// record what they showed.
#pragma once

#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "agent/host/install/desktop.h"

namespace pelmor::testing {

class FakeElevation final : public host::Elevation {
 public:
  bool elevated = false;
  base::Result<std::string> own_path = std::string("C:\\Program Files\\pelmor\\pelmor.exe");
  // What the elevated copy gives: its exit code or why it never started.
  base::Result<int> outcome = 0;
  // Every program and parameters it was asked to start.
  std::vector<std::pair<std::string, std::string>> started;

  bool Elevated() override { return elevated; }
  base::Result<std::string> OwnPath() override { return own_path; }
  base::Result<int> RunElevated(const std::string& program,
                                const std::string& parameters) override {
    started.emplace_back(program, parameters);
    return outcome;
  }
};

class FakeConsole final : public host::Console {
 public:
  bool windowed = false;
  int quick_edit_off = 0, hidden = 0;
  bool Windowed() override { return windowed; }
  void NoQuickEdit() override { ++quick_edit_off; }
  void HideConsole() override { ++hidden; }
};

class FakeDialogs final : public host::Dialogs {
 public:
  struct Box {
    std::string text;
    uint32_t style;
  };
  struct Task {
    std::string instruction, content, check;
    bool ticked;
  };
  // The buttons the boxes answer, in order (then 0); the task dialog's answer (none: missing).
  std::deque<int> buttons;
  std::optional<host::TaskDialogAnswer> task_answer;
  std::vector<Box> boxes;
  std::vector<Task> tasks;

  int MessageBox(const std::string& text, uint32_t style) override {
    boxes.push_back({text, style});
    if (buttons.empty()) return 0;
    int b = buttons.front();
    buttons.pop_front();
    return b;
  }
  std::optional<host::TaskDialogAnswer> TaskDialog(const std::string& instruction,
                                                   const std::string& content,
                                                   const std::string& check, bool ticked) override {
    tasks.push_back({instruction, content, check, ticked});
    return task_answer;
  }
};

}  // namespace pelmor::testing
