// What a bridge build or member swap turned off on one adapter, so that it can be put back: the
// checksum offload and the two receive-coalescing settings as they were before. The host agent
// keeps it in bridge.json beside its own keys.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/json.h"

namespace pelmor::nic {

inline constexpr char kChecksumKeyword[] = "*IPChecksumOffloadIPv4";
inline constexpr char kRsc4Keyword[] = "*RscIPv4";
inline constexpr char kRsc6Keyword[] = "*RscIPv6";

struct Offload {
  std::string guid = {};     // the adapter whose settings were read
  std::string keyword = {};  // always kChecksumKeyword in records made here
  std::string value = {};    // each value before the change, several joined by ","; "" when absent
  std::string rsc4 = {};
  std::string rsc6 = {};

  // Every field empty: nothing was read or changed.
  bool Empty() const;
  // Some setting was read with a value.
  bool HasValues() const;
  // (keyword, value) pairs in their fixed order: the checksum, then *RscIPv4, then *RscIPv6.
  std::vector<std::pair<std::string, std::string>> Settings() const;
  // The record as Go's %+v prints it: "{GUID:x Keyword:y Value:z RSC4: RSC6:}".
  std::string String() const;

  friend bool operator==(const Offload&, const Offload&) = default;
};
PELMOR_JSON_FIELDS(Offload, (guid, "guid"), (keyword, "keyword"), (value, "value"),
                   (rsc4, "rsc4", kOmitEmpty), (rsc6, "rsc6", kOmitEmpty));

}  // namespace pelmor::nic
