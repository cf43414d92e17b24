// The controller as the host agent holds it; the client itself lives with the maker's other
// clients.
#pragma once

#include "agent/cloud/cloud_client.h"

namespace pelmor::host {

using CloudClient = cloud::CloudClient;

}  // namespace pelmor::host
