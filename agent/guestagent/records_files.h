// Records of the files tier's verbs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/time.h"

namespace pelmor::guestagent {

// The outcome of one files tick. The time and the seven figures are always written; a zero
// volume says the room was not measured.
struct FilesTickReport {
  base::Time at = base::kZeroTime;
  int64_t volume = 0;
  int64_t slack = 0;
  int64_t data_used = 0;
  int64_t files_used = 0;
  int64_t files_cap = 0;
  int64_t files_free = 0;
  int64_t target = 0;
  std::vector<std::string> taken;
  std::vector<std::string> pruned;
  std::vector<std::string> shed;
  std::vector<std::string> expired;
  bool is_short = false;
  std::vector<std::string> errors;
};
PELMOR_JSON_FIELDS(FilesTickReport, (at, "at"), (volume, "volume"), (slack, "slack"),
                   (data_used, "data_used"), (files_used, "files_used"), (files_cap, "files_cap"),
                   (files_free, "files_free"), (target, "target"), (taken, "taken", kOmitEmpty),
                   (pruned, "pruned", kOmitEmpty), (shed, "shed", kOmitEmpty),
                   (expired, "expired", kOmitEmpty), (is_short, "short", kOmitEmpty),
                   (errors, "errors", kOmitEmpty));

// The reply of files.tick.result: whether a tick runs, and the finished report, handed out once.
struct FilesTickState {
  bool running = false;
  std::optional<FilesTickReport> report;
};
PELMOR_JSON_FIELDS(FilesTickState, (running, "running"), (report, "report", kOmitEmpty));

}  // namespace pelmor::guestagent
