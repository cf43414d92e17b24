// The certificate request an observe pass is waiting to report.
#pragma once

#include <string>

namespace pelmor::host {

// The certificate request a pass is waiting on, which every report carries until the
// controller has seen it. Thread-safe: an act may replace it while a report is in flight.
class PendingCSR {
 public:
  virtual ~PendingCSR() = default;
  // The request in DER form, empty when none is pending.
  virtual std::string pending() = 0;
  // Clears the pending request only when it is, byte for byte, `carried`: one made while the
  // report was in flight stays for the next report.
  virtual void clearIf(const std::string& carried) = 0;
};

}  // namespace pelmor::host
