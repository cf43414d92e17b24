// Small payloads the client's verb files share.
#pragma once

#include "base/json.h"

namespace pelmor::guestagent::internal {

// "{}": the payload of verbs that take no argument but expect an object.
inline const base::RawJson kEmptyObject{"{}"};

}  // namespace pelmor::guestagent::internal
