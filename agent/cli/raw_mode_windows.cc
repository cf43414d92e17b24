#include "agent/cli/raw_mode_windows.h"

#include <io.h>

#include "agent/cli/raw_mode.h"
#include "base/win32.h"

namespace pelmor::cli {

namespace internal {

uint32_t rawInputMode(uint32_t mode) {
  return (mode &
          ~static_cast<uint32_t>(ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT | ENABLE_PROCESSED_INPUT)) |
         ENABLE_VIRTUAL_TERMINAL_INPUT;
}

uint32_t rawOutputMode(uint32_t mode) { return mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING; }

}  // namespace internal

std::pair<Restore, base::Status> rawMode(const base::Context&, base::CommandRunner&, int input_fd) {
  Restore nothing = [] {};
  HANDLE input = reinterpret_cast<HANDLE>(::_get_osfhandle(input_fd));
  DWORD input_mode = 0;
  // Not a console (a file or a pipe): line mode, silently.
  if (input == INVALID_HANDLE_VALUE || !::GetConsoleMode(input, &input_mode)) return {nothing, {}};
  if (!::SetConsoleMode(input, internal::rawInputMode(input_mode))) {
    return {nothing, base::Fail(base::win32::LastError("set console mode"))};
  }
  // Output that cannot interpret VT sequences only shows them as they are.
  HANDLE output = ::GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD output_mode = 0;
  const bool output_set = ::GetConsoleMode(output, &output_mode) &&
                          ::SetConsoleMode(output, internal::rawOutputMode(output_mode));
  return {[=] {
            ::SetConsoleMode(input, input_mode);
            if (output_set) ::SetConsoleMode(output, output_mode);
          },
          {}};
}

}  // namespace pelmor::cli
