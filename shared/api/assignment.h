// What a node tells the controller when it registers, and the tenant and role it is given back.
#pragma once

#include <string>

#include "base/json.h"

namespace pelmor::api {

// The body of the registration.
struct NodeInfo {
  std::string node_name;
  std::string role;
  std::string timezone;  // the host's IANA zone name

  friend bool operator==(const NodeInfo&, const NodeInfo&) = default;
};
PELMOR_JSON_FIELDS(NodeInfo, (node_name, "node_name"), (role, "role"),
                   (timezone, "timezone", kOmitEmpty));

// The registration's reply, and the content of the assignment cache.
struct Assignment {
  std::string tenant;
  std::string role;

  friend bool operator==(const Assignment&, const Assignment&) = default;
};
PELMOR_JSON_FIELDS(Assignment, (tenant, "tenant"), (role, "role"));

}  // namespace pelmor::api
