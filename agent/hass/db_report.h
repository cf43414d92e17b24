// The outcome of one nightly recorder check, as the guest keeps it and the host reads it.
#pragma once

#include <optional>
#include <string>

#include "base/json.h"
#include "base/time.h"

namespace pelmor::hass {

struct DBReport {
  std::string checked;                           // the member checked
  std::string verdict;                           // "clean" or "corrupt"
  std::string candidate;                         // a member whose database checked clean
  std::optional<base::OffsetTime> candidate_at;  // when the candidate was taken
  std::string why;  // why there is no verdict, or no candidate for a corrupt one
};
PELMOR_JSON_FIELDS(DBReport, (checked, "checked", base::kOmitEmpty),
                   (verdict, "verdict", base::kOmitEmpty),
                   (candidate, "candidate", base::kOmitEmpty),
                   (candidate_at, "candidate_at", base::kOmitEmpty),
                   (why, "why", base::kOmitEmpty));

}  // namespace pelmor::hass
