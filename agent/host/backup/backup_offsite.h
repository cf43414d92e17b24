// Whether the backup folder lies in a cloud sync client's folder, and whether that client has
// uploaded every file of the newest good night. A reading walks the whole folder and asks about
// every file, so it runs in a task of its own; the loop only starts it and takes its answer.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "base/task_group.h"
#include "base/time.h"
#include "shared/dashboard/records.h"

namespace pelmor::host {

inline constexpr base::Duration kOffsiteRetry = std::chrono::minutes(10);

// The platform's sync clients: which one's folder holds a folder, and whether a file is uploaded.
struct OffsiteProbe {
  // The client's name, or an error when the folder is in no client's folder.
  std::function<base::Result<std::string>(const std::string& folder)> provider;
  // None when the file is uploaded.
  std::function<base::Status(const std::string& path)> in_sync;
};

// Linux has no registry of sync clients: every folder reads as in no client's folder.
OffsiteProbe unsupportedOffsiteProbe();

// This machine's: the Cloud Files service's sync roots and placeholders on Windows (cldapi.dll,
// bound on first use; without it every folder reads as in no client's folder), the unsupported
// probe on Linux.
OffsiteProbe ThisMachineOffsiteProbe();

struct offsiteAnswer {
  std::string folder;
  base::OffsetTime night;
  std::string in;
  bool synced = false;
  int64_t files = 0;
  int64_t uploaded = 0;
  std::optional<base::Error> why;
};

// One reading of `folder` for the night that began at `night`.
offsiteAnswer offsiteRead(const std::string& folder, base::OffsetTime night,
                          const OffsiteProbe& probe);

class offsiteCheck {
 public:
  explicit offsiteCheck(OffsiteProbe probe) : probe_(std::move(probe)) {}

  // One step: picks up a finished reading, or starts one when one is due.
  void tick(const std::string& folder, const std::vector<dashboard::BackupRun>& nights,
            base::Time now, const base::Logf& logf);

  const std::string& in() const { return in_; }
  bool synced() const { return synced_; }

 private:
  struct slot {
    std::mutex mu;
    std::optional<offsiteAnswer> answer;
  };
  void take(offsiteAnswer a, base::Time now, const base::Logf& logf);

  OffsiteProbe probe_;
  std::string folder_;
  std::optional<base::OffsetTime> night_;
  std::string in_;
  bool synced_ = false;
  base::Time next_{};
  bool done_ = false;
  bool answered_ = false;          // a reading of this folder and night has been taken
  std::shared_ptr<slot> running_;  // the reading under way, if any
  base::TaskGroup tasks_;          // last: the reader ends before the rest goes
};

}  // namespace pelmor::host
