// Request and reply records of the snapshot ring and the files tier.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/time.h"

namespace pelmor::guestagent {

// data.member, data.member.quiesced, data.restore and data.replace: the live area, the member's
// path, its sidecar text, files to delete from a restored copy and the app.
struct SnapshotRequest {
  std::string data_dir;
  std::string path;
  std::string sidecar;
  std::vector<std::string> sweep;
  std::string app;
};
PELMOR_JSON_FIELDS(SnapshotRequest, (data_dir, "data_dir"), (path, "path"),
                   (sidecar, "sidecar", kOmitEmpty), (sweep, "sweep", kOmitEmpty),
                   (app, "app", kOmitEmpty));

// The reply of data.member.quiesced: whether the app was held still, and for how long.
struct QuiescedResult {
  bool held = false;
  std::string why;
  base::Duration acquire{0};
  base::Duration hold{0};
};
PELMOR_JSON_FIELDS(QuiescedResult, (held, "held"), (why, "why", kOmitEmpty),
                   (acquire, "acquire", kOmitEmpty), (hold, "hold", kOmitEmpty));

// The files tier's report of one tick. The time and the seven figures are always written.
struct FilesTickReport {
  base::OffsetTime at;
  int64_t volume = 0;      // the data volume's device size; 0 when the tick ended before measuring
  int64_t slack = 0;       // held back for metadata and unaccounted use
  int64_t data_used = 0;   // charged outside the files tier
  int64_t files_used = 0;  // charged to the files tier
  int64_t files_cap = 0;
  int64_t files_free = 0;            // files_cap less files_used; may be negative
  int64_t target = 0;                // the free room shedding aims for
  std::vector<std::string> taken;    // versions taken
  std::vector<std::string> pruned;   // versions dropped by retention
  std::vector<std::string> shed;     // kept copies and versions removed for room
  std::vector<std::string> expired;  // kept copies removed for age
  bool fell_short = false;  // meeting the target cost versions younger than five days, or failed
  std::vector<std::string> errors;
};
PELMOR_JSON_FIELDS(FilesTickReport, (at, "at"), (volume, "volume"), (slack, "slack"),
                   (data_used, "data_used"), (files_used, "files_used"), (files_cap, "files_cap"),
                   (files_free, "files_free"), (target, "target"), (taken, "taken", kOmitEmpty),
                   (pruned, "pruned", kOmitEmpty), (shed, "shed", kOmitEmpty),
                   (expired, "expired", kOmitEmpty), (fell_short, "short", kOmitEmpty),
                   (errors, "errors", kOmitEmpty));

// The reply of files.tick.result: whether a tick runs, and a finished report, handed out once.
struct FilesTickState {
  bool running = false;
  std::optional<FilesTickReport> report;
};
PELMOR_JSON_FIELDS(FilesTickState, (running, "running"), (report, "report", kOmitEmpty));

}  // namespace pelmor::guestagent
