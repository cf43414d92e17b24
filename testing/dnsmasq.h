// dnsmasq as the DHCP server of a pretend LAN (testing/pretend_lan.h), started with the options a
// test needs and stopped by its pid when the test ends.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "testing/temp_dir.h"

namespace pelmor::testing {

class Dnsmasq {
 public:
  // Serves 198.18.1.10 to 198.18.1.250 (/15) for one hour on the LAN of the namespace `lan`,
  // with `extra` options ("--no-ping", "--dhcp-authoritative", "--dhcp-host=...").
  Dnsmasq(const std::string& lan, const std::vector<std::string>& extra = {});
  ~Dnsmasq();
  Dnsmasq(const Dnsmasq&) = delete;
  Dnsmasq& operator=(const Dnsmasq&) = delete;

  const base::Status& Made() const { return made_; }
  // Its log, with every DHCP exchange.
  std::string Log() const;
  void Stop();

 private:
  TempDir dir_;
  base::Status made_;
  int pid_ = 0;
};

}  // namespace pelmor::testing
