// The services' log file: appended to until the next line would take it past the cap, then moved
// to the same path with ".1" (replacing the older generation) and started afresh. Each line
// begins with the local date and time, as in the console.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "base/log.h"
#include "base/output_file.h"

namespace pelmor::host {

// 16 MiB; a file of exactly this size is allowed.
inline constexpr int64_t kLogCap = int64_t{16} << 20;

class cappedLog {
 public:
  // Writes `bytes` whole, rotating first when they would take the file past the cap. When the
  // file cannot be opened again after a rotation, nothing is written and the next write tries
  // again. Thread-safe.
  base::Result<size_t> Write(std::string_view bytes);

 private:
  friend base::Result<std::unique_ptr<cappedLog>> openCappedLog(const std::string& path,
                                                                int64_t cap);
  cappedLog(std::string path, int64_t cap) : path_(std::move(path)), cap_(cap) {}
  // Makes the folder when it is missing, opens the file for appending and takes its size.
  base::Status openLocked();

  std::mutex mu_;
  const std::string path_;
  const int64_t cap_;
  std::optional<base::OutputFile> f_;
  int64_t n_ = 0;  // the file's size as far as this writer knows
};

base::Result<std::unique_ptr<cappedLog>> openCappedLog(const std::string& path,
                                                       int64_t cap = kLogCap);

// A Logf whose timestamped lines go to `log`.
base::Logf cappedLogf(std::shared_ptr<cappedLog> log, base::Clock& clock = base::RealClock());

}  // namespace pelmor::host
