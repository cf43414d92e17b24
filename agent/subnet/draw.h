// The three private /24 subnets a node numbers itself from, and the record that keeps them: the
// system subnet (the node's .1, the host's .129), the private link's in 10.11.0.0/16 and the pod
// pool's in 10.12.0.0/16. Each value is the first three octets ("10.37.5"), never a CIDR text.
#pragma once

#include <ostream>
#include <string>
#include <string_view>

#include "base/error.h"

namespace pelmor::subnet {

struct Draw {
  std::string system = {};
  std::string priv = {};
  std::string pod = {};

  bool Complete() const { return !system.empty() && !priv.empty() && !pod.empty(); }
  friend bool operator==(const Draw&, const Draw&) = default;
};

// The record's values, read as every env file is read (a CR before the line feed is trimmed, a
// later key wins); a value that is not three dotted octets of 0 to 255 is dropped.
Draw Parse(std::string_view record);
// "SYSTEM_SUBNET=%s\nPRIV_SUBNET=%s\nPOD_SUBNET=%s\n"; the stream's failure as an error.
base::Status Report(std::ostream& out, const Draw& draw);

// Three dotted decimal numbers of 0 to 255, without signs or leading zeros beyond one digit.
bool ThreeOctets(std::string_view text);

}  // namespace pelmor::subnet
