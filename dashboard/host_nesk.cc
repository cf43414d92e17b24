#include "dashboard/host_nesk.h"

#include "base/json.h"
#include "base/read_file.h"

namespace pelmor::dashboard {

Nesk HostNesk(const App& app) {
  auto text = base::ReadFile(app.nesk_path);
  if (!text) return {};
  auto view = base::DecodeJson<Nesk>(*text);
  return view ? *view : Nesk{};
}

}  // namespace pelmor::dashboard
