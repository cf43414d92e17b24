#include "base/program_args.h"
// shellapi.h needs windows.h's types first.
// clang-format off
#include "base/win32.h"
#include <shellapi.h>
// clang-format on

namespace pelmor::base {

std::vector<std::string> ProgramArguments(int /*argc*/, char** /*argv*/) {
  ::SetConsoleOutputCP(CP_UTF8);
  int count = 0;
  wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  std::vector<std::string> args;
  for (int i = 0; wide != nullptr && i < count; ++i) args.push_back(win32::Utf8(wide[i]));
  if (wide != nullptr) ::LocalFree(wide);
  return args;
}

}  // namespace pelmor::base
