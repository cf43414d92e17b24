// A pretend household network for tests, built by the same script that `scripts/run` uses
// (testing/pretend-lan): the PC's namespace with its NIC in "Pelmor bridge", the LAN's namespace
// with the router and a DHCP server, in 198.18.0.0/15.
#pragma once

#include <string>

#include "base/error.h"

namespace pelmor::testing {

class PretendLan {
 public:
  // Builds the pair named after `name` (a short word; the namespaces are "<name>-pc" and
  // "<name>-lan"); Made() says whether it stands.
  explicit PretendLan(std::string name, bool dhcp = true);
  ~PretendLan();
  PretendLan(const PretendLan&) = delete;
  PretendLan& operator=(const PretendLan&) = delete;

  const base::Status& Made() const { return made_; }
  const std::string& Name() const { return name_; }
  std::string Pc() const { return name_ + "-pc"; }
  std::string Lan() const { return name_ + "-lan"; }

  static constexpr char kRouter[] = "198.18.0.1";
  static constexpr char kHostCIDR[] = "198.18.0.20/15";
  static constexpr char kBridge[] = "pelmorbridge";  // its alias is "Pelmor bridge"

 private:
  std::string name_;
  base::Status made_;
};

// The builder script's path in the source tree.
std::string PretendLanScript();

}  // namespace pelmor::testing
