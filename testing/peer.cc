/*
 * Decides from an environment variable whether a missing test peer fails a test or skips it.
 */
#include "testing/peer.h"

#include <cstdlib>
#include <string_view>

namespace pelmor::testing {

bool PeersRequired() {
  const char* value = std::getenv("PELMOR_REQUIRE_PEERS");
  return value != nullptr && *value != '\0' && std::string_view(value) != "0";
}

}  // namespace pelmor::testing
