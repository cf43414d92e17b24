/*
 * Decodes the remote-access record through app.files and returns a copy that outlives the shared
 * result.
 */
#include "dashboard/host_nesk.h"

#include "base/json.h"

namespace pelmor::dashboard {

Nesk HostNesk(const App& app) {
  std::shared_ptr<const base::Result<Nesk>> view = app.files.DecodedJson<Nesk>(app.nesk_path);
  return *view ? **view : Nesk{};
}

}  // namespace pelmor::dashboard
