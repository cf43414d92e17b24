// The telemetry file that soak tests read: the latest resource reading, with every kernel line
// seen since its reader last took the file away.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "agent/host/core/config.h"
#include "base/context.h"
#include "base/log.h"
#include "base/mailbox.h"
#include "base/task_group.h"
#include "shared/telemetry/node_resources.h"

namespace pelmor::host {

// Kernel lines kept for a reader that does not take the file away.
inline constexpr std::size_t kMaxUnreadKernelLines = 1000;

// Writes readings in a task of its own, so that a slow disk makes the loop drop readings rather
// than wait; no kernel line of a dropped reading is lost.
class TelemetryWriter {
 public:
  // Starts the task, which runs until `ctx` ends or the writer is destroyed.
  TelemetryWriter(const base::Context& ctx, std::string path, base::Logf logf);
  ~TelemetryWriter();
  TelemetryWriter(const TelemetryWriter&) = delete;
  TelemetryWriter& operator=(const TelemetryWriter&) = delete;

  // Hands the reading to the task without waiting. Called from one task (the loop's) only.
  void write(const telemetry::NodeResources& reading);

 private:
  void serve(const base::Context& ctx);

  const std::string path_;
  const base::Logf logf_;
  base::Mailbox<telemetry::NodeResources> ch_{1};
  // The caller's side.
  bool dropped_ = false;
  std::vector<std::string> held_;
  // Last: its task uses the members above.
  base::TaskGroup task_;
};

// None when the configuration names no telemetry file.
std::unique_ptr<TelemetryWriter> newTelemetryWriter(const Config& cfg, const base::Context& ctx,
                                                    const base::Logf& logf);

// Nothing without a writer.
void writeTelemetry(TelemetryWriter* writer, const telemetry::NodeResources& reading);

// Replaces the file at `path` with the reading, through `path` + ".tmp" (0644); errors are
// logged, never returned. Not flushed: the file is a window for tests, not a record.
void writeTelemetryFile(const std::string& path, const telemetry::NodeResources& reading,
                        const base::Logf& logf);

}  // namespace pelmor::host
