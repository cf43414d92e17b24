// The kernel's warnings since the last resource reading, read from the journal after a cursor
// that each reading stores for the next.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/guestagent/core/executor.h"
#include "base/context.h"

namespace pelmor::guestagent::internal {

// The cursor after the last kernel line reported; /run empties at boot, so the first reading
// of a boot reports the last 100 lines.
inline constexpr char kKmsgCursorPath[] = "/run/pelmor/.kmsg-cursor";

struct JournalLines {
  std::vector<std::string> lines;
  std::string cursor;  // empty when the output named none
};

// `journalctl --show-cursor` output: its message lines as printed, without blank lines and the
// journal's "-- ... --" notices; the last "-- cursor:" line gives the cursor.
JournalLines splitJournalCursor(std::string_view output);

// Kernel lines of priority warning or worse that no earlier reading reported. A stored cursor
// the journal refuses (torn by a crash, or from another journal) is replaced by the cursor of
// a fresh read of the last 100 lines, so one bad cursor cannot silence the kernel until the next
// boot. Readings take one lock here: two at once would both report the same lines.
std::vector<std::string> recentKernelErrors(const base::Context& ctx, Executor& executor);

}  // namespace pelmor::guestagent::internal
