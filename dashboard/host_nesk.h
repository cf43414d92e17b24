// The household's remote-access name as the name-service runner last wrote it.
#pragma once

#include "dashboard/app.h"
#include "shared/dashboard/records.h"

namespace pelmor::dashboard {

// nesk.json read afresh; an empty record when it is missing or does not decode.
Nesk HostNesk(const App& app);

}  // namespace pelmor::dashboard
