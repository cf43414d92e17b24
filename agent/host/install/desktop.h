// What the install and uninstall commands need of the desktop around them: administrator rights
// and the elevated re-launch, the console they run in, and the dialogs of an uninstall started
// from Windows rather than a terminal. On Linux there is no window mode and no administrator
// prompt: elevated means an effective user id of 0.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"

namespace pelmor::host {

// The prompt for administrator rights was declined (ERROR_CANCELLED).
inline constexpr base::Sentinel kErrPromptDeclined{"The operation was canceled by the user."};
inline constexpr int kExitPromptDeclined = 1223;

class Elevation {
 public:
  virtual ~Elevation() = default;
  // Whether this process runs with administrator rights.
  virtual bool Elevated() = 0;
  // This program's own path.
  virtual base::Result<std::string> OwnPath() = 0;
  // Starts `program` with administrator rights, `parameters` as its Windows command line and a
  // hidden window, and waits for its exit code (a failed wait counts as 1). kErrPromptDeclined
  // when the prompt was declined.
  virtual base::Result<int> RunElevated(const std::string& program,
                                        const std::string& parameters) = 0;
};

class Console {
 public:
  virtual ~Console() = default;
  // The console belongs to this process alone (Windows started it, not a terminal).
  virtual bool Windowed() = 0;
  // Turns quick edit off, so that a click in the window does not pause the command.
  virtual void NoQuickEdit() = 0;
  virtual void HideConsole() = 0;
};

// Message-box styles: icon and buttons.
inline constexpr uint32_t kBoxError = 16;         // error icon, OK
inline constexpr uint32_t kBoxInfo = 64;          // information icon, OK
inline constexpr uint32_t kBoxQuestion = 36;      // question icon, Yes and No
inline constexpr uint32_t kBoxDangerousNo = 308;  // warning icon, Yes and No, No the default
inline constexpr int kButtonOk = 1;
inline constexpr int kButtonYes = 6;
inline constexpr int kButtonNo = 7;

struct TaskDialogAnswer {
  bool confirmed = false;  // the custom "Uninstall" button was pressed
  bool ticked = false;     // the check box
};

class Dialogs {
 public:
  virtual ~Dialogs() = default;
  // A box titled "Pelmor", brought to the front; the pressed button, 0 when it could not show.
  virtual int MessageBox(const std::string& text, uint32_t style) = 0;
  // A task dialog titled "Pelmor" with the program's icon, an "Uninstall" button (the default),
  // Cancel, and a check box; nullopt when task dialogs are missing or this one failed.
  virtual std::optional<TaskDialogAnswer> TaskDialog(const std::string& instruction,
                                                     const std::string& content,
                                                     const std::string& check, bool ticked) = 0;
};

// This machine's. On Windows: the token's elevation and the shell's "runas", the console's
// session and process list, message boxes and task dialogs. On Linux: the effective user id and
// no prompt, a console never of its own, and a terminal's dialogs (the text on standard error,
// every question declined).
std::unique_ptr<Elevation> ThisMachineElevation();
std::unique_ptr<Console> ThisMachineConsole();
std::unique_ptr<Dialogs> ThisMachineDialogs();

}  // namespace pelmor::host
