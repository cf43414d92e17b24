// What the icon takes from the user's session on this system: its shell (the hidden window and
// the notification area on Windows, the headless control socket on Linux), the user's language
// and name for the dashboard, and the start of a replaced program in its place.
#pragma once

#include <memory>
#include <string>

#include "agent/tray/tray_shell.h"

namespace pelmor::tray {

std::unique_ptr<TrayShell> ThisDesktop();
// Two lower-case letters: Windows' first preferred UI language, or LANG on Linux; "en" when
// neither names one.
std::string UserLanguage();
// The user's full name, empty when the system has none for them.
std::string UserDisplayName();
// Starts the program `exe` with no arguments to take this one's place; a failure is ignored.
void StartAgain(const std::string& exe);

}  // namespace pelmor::tray
