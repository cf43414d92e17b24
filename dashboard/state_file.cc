/*
 * Joins folder and name into a path and writes the text there atomically, passing the file mode
 * before the folder mode.
 */
#include "dashboard/state_file.h"

#include "shared/atomicfile/atomicfile.h"

namespace pelmor::dashboard {

base::Status WriteStateText(const std::string& folder, std::string_view name,
                            std::string_view text) {
  return atomicfile::Write(folder + "/" + std::string(name), text, 0600, 0700);
}

}  // namespace pelmor::dashboard
