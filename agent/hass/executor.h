// What Home Assistant's adapter asks of the system it runs on; the guest agent hands in its own
// executor, tests a fake.
#pragma once

#include <string>

#include "base/error.h"

namespace pelmor::hass {

class Executor {
 public:
  virtual ~Executor() = default;
  virtual base::Result<std::string> ReadFile(const std::string& path) = 0;
};

}  // namespace pelmor::hass
