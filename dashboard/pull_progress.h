// How far an app's image download has come, from the guest's pull record, the container layer
// store's index and the pull units' private temporary folders.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/time.h"

namespace pelmor::dashboard {

struct PullPaths {
  std::string records = "/run/pelmor/dashboard";
  std::string layers = "/var/lib/containers/storage/overlay-layers/layers.json";
  std::string tmp = "/var/tmp";

  // The download sizes of the layers created at or after `since`; 0 when the index is unread.
  int64_t FinishedSince(base::Time since) const;
  // The bytes in the app's pull units' temporary folders (the layers still coming).
  int64_t InFlight(std::string_view app) const;
};

struct ProgressView {
  int64_t done = 0;
  int64_t total = 0;
  int64_t percent = 0;  // 0 to 99
  std::string done_gb;
  std::string total_gb;
  bool received = false;  // complete, or within the last percent
};

// "1.00 GB", "12 MB", "999 kB": the nearest number in the unit the size calls for.
std::string Gb(int64_t bytes);

// The download's progress; none without a pull record of a positive size.
std::optional<ProgressView> PullProgress(const PullPaths& paths, std::string_view app);

}  // namespace pelmor::dashboard
