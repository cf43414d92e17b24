// The child that the desktop's Windows tests start, built beside their binary:
//   elevated             exit 0 when this process runs elevated, else 3
//   exit CODE            exits with CODE
//   own-console          leaves its console for one of its own, then prints "windowed" or
//                        "shared", and whether quick edit is off afterwards ("quick-edit off")
//   box STYLE TEXT       shows the message box and prints the pressed button's identifier
//   task TICKED INSTRUCTION CONTENT CHECK
//                        shows the task dialog ("1" ticks the box) and prints "confirmed ticked"
//                        with 0 or 1 each, or "none" when no task dialog could show
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

// clang-format off
#include "agent/host/install/desktop.h"  // before windows.h, whose MessageBox macro it must not see
#include <windows.h>
// clang-format on

#include "base/program_args.h"

// windows.h names it after MessageBoxW; ours is the interface's.
#undef MessageBox

namespace pelmor::host {
namespace {

int run(const std::vector<std::string>& args) {
  if (args.size() == 2 && args[1] == "elevated") {
    return ThisMachineElevation()->Elevated() ? 0 : 3;
  }
  if (args.size() == 3 && args[1] == "exit") return std::atoi(args[2].c_str());
  if (args.size() == 2 && args[1] == "own-console") {
    ::FreeConsole();
    if (!::AllocConsole()) return 4;
    std::unique_ptr<Console> console = ThisMachineConsole();
    const bool windowed = console->Windowed();
    console->NoQuickEdit();
    DWORD mode = 0;
    ::GetConsoleMode(::GetStdHandle(STD_INPUT_HANDLE), &mode);
    const bool quick_edit_off =
        (mode & ENABLE_EXTENDED_FLAGS) != 0 && (mode & ENABLE_QUICK_EDIT_MODE) == 0;
    ::FreeConsole();
    // The answer goes to the output the test reads, not to the console just made.
    std::cout << (windowed ? "windowed" : "shared") << "\n"
              << "quick-edit " << (quick_edit_off ? "off" : "on") << "\n";
    return 0;
  }
  if (args.size() == 4 && args[1] == "box") {
    const uint32_t style = static_cast<uint32_t>(std::atoi(args[2].c_str()));
    std::cout << ThisMachineDialogs()->MessageBox(args[3], style) << "\n";
    return 0;
  }
  if (args.size() == 6 && args[1] == "task") {
    std::optional<TaskDialogAnswer> answer =
        ThisMachineDialogs()->TaskDialog(args[3], args[4], args[5], args[2] == "1");
    if (!answer) {
      std::cout << "none\n";
    } else {
      std::cout << answer->confirmed << " " << answer->ticked << "\n";
    }
    return 0;
  }
  std::cerr << "desktop helper: unknown words\n";
  return 2;
}

}  // namespace
}  // namespace pelmor::host

int main(int argc, char** argv) {
  return pelmor::host::run(pelmor::base::ProgramArguments(argc, argv));
}
