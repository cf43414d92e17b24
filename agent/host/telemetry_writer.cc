/*
 * Writes readings to the telemetry file on a task of its own, so that a slow write does not hold
 * up the sampler. write posts a copy to the channel; serve receives it, adds the kernel lines not
 * yet read and replaces the file. A sample may be dropped, but its kernel lines are kept, up to
 * the cap: held_ has those not yet posted, serve's `unread` those not yet taken by a reader.
 */
#include "agent/host/telemetry_writer.h"

#include <stop_token>
#include <string_view>
#include <utility>

#include "base/input_file.h"
#include "base/json.h"
#include "base/output_file.h"

namespace pelmor::host {
namespace {

// Appends `lines` and keeps the last kMaxUnreadKernelLines.
void appendCapped(std::vector<std::string>& into, const std::vector<std::string>& lines) {
  into.insert(into.end(), lines.begin(), lines.end());
  if (into.size() > kMaxUnreadKernelLines) {
    // The oldest lines go first: three lines over the cap erase the first three.
    into.erase(into.begin(), into.end() - static_cast<std::ptrdiff_t>(kMaxUnreadKernelLines));
  }
}

base::Status writeAll(const std::string& path, std::string_view data) {
  base::Result<base::OutputFile> file = base::OutputFile::Open(path, {.perm = 0644});
  if (!file) return base::Fail(file.error());
  if (base::Status w = file->Write(data); !w) return w;
  // Closing can bring up a write error that Write did not report, so its status is the result.
  return file->Close();
}

bool exists(const std::string& path) { return base::Lstat(path).has_value(); }

}  // namespace

TelemetryWriter::TelemetryWriter(const base::Context& ctx, std::string path, base::Logf logf)
    : path_(std::move(path)), logf_(std::move(logf)) {
  task_.Go([this, ctx](std::stop_token st) {
    auto [mine, cancel] = base::WithCancel(ctx);
    // serve waits on a context, not on a stop token, so a stop request is turned into a cancel
    // that wakes it.
    std::stop_callback on_stop(st, [&cancel] { cancel(); });
    serve(mine);
    cancel();
  });
}

TelemetryWriter::~TelemetryWriter() {
  task_.RequestStop();
  // The task uses this object's members and must have ended before they are destroyed.
  task_.Wait();
}

void TelemetryWriter::serve(const base::Context& ctx) {
  std::vector<std::string> unread;
  while (auto reading = ch_.Receive(ctx)) {
    // A reader that took the file away has seen every line so far.
    if (!exists(path_)) unread.clear();
    appendCapped(unread, reading->kernel_errors);
    // The file is replaced as a whole, so each reading has to carry all the unread lines again.
    reading->kernel_errors = unread;
    writeTelemetryFile(path_, *reading, logf_);
  }
}

void TelemetryWriter::write(const telemetry::NodeResources& reading) {
  telemetry::NodeResources copy = reading;
  // Held lines are older and go in front, so the cap drops them before the new ones.
  copy.kernel_errors = held_;
  appendCapped(copy.kernel_errors, reading.kernel_errors);
  // Post is given `copy` by move, so the merged lines are kept aside in case it is refused.
  std::vector<std::string> lines = copy.kernel_errors;
  if (ch_.Post(std::move(copy))) {
    held_.clear();
    // dropped_ makes one log line at the start and one at the end of a stretch of dropped samples,
    // not one per sample.
    if (dropped_) {
      logf_("telemetry writer caught up; sampling again");
      dropped_ = false;
    }
    return;
  }
  // The writer is still on the previous reading: keep the lines for the next one that gets in.
  held_ = std::move(lines);
  if (!dropped_) {
    logf_("telemetry write is not keeping up ({}); dropping samples until it does", path_);
    dropped_ = true;
  }
}

std::unique_ptr<TelemetryWriter> newTelemetryWriter(const Config& cfg, const base::Context& ctx,
                                                    const base::Logf& logf) {
  // No path means no writer; writeTelemetry accepts the null and does nothing.
  if (cfg.telemetry_path.empty()) return nullptr;
  return std::make_unique<TelemetryWriter>(ctx, cfg.telemetry_path, logf);
}

void writeTelemetry(TelemetryWriter* writer, const telemetry::NodeResources& reading) {
  if (writer != nullptr) writer->write(reading);
}

void writeTelemetryFile(const std::string& path, const telemetry::NodeResources& reading,
                        const base::Logf& logf) {
  auto body = base::EncodeJson(reading);
  if (!body) {
    logf("telemetry marshal failed: {}", body.error().message());
    return;
  }
  // Written beside the target and then renamed over it, so a reader finds the old file or the new
  // one, not half of one. A failed write leaves the old file in place.
  const std::string tmp = path + ".tmp";
  if (auto st = writeAll(tmp, *body); !st) {
    logf("telemetry write failed: {}", st.error().message());
    return;
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    logf("telemetry rename failed: {}",
         base::Error::FromErrno(errno, "rename", tmp + " " + path).message());
  }
}

}  // namespace pelmor::host
