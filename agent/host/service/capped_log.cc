/*
 * Appends log lines to one file of bounded size and keeps a single older generation beside it.
 * Write decides under the mutex whether to rotate or reopen, and openLocked sets the handle and
 * the known size together, so the size check starts from the real file. Callers of openLocked must
 * hold the mutex.
 */
#include "agent/host/service/capped_log.h"

#include <filesystem>

#include "base/mkdir_all.h"

namespace pelmor::host {

base::Status cappedLog::openLocked() {
  const std::string dir = std::filesystem::path(path_).parent_path().string();
  if (!dir.empty()) {
    if (base::Status s = base::MkdirAll(dir, 0755); !s) return s;
  }
  base::Result<base::OutputFile> file =
      base::OutputFile::Open(path_, {.mode = base::OutputFile::Mode::kAppend, .perm = 0644});
  if (!file) return base::Fail(file.error());
  base::Result<base::FileStat> st = file->Stat();
  if (!st) return base::Fail(st.error());
  f_ = std::move(*file);
  n_ = st->size;
  return {};
}

base::Result<size_t> cappedLog::Write(std::string_view bytes) {
  std::lock_guard lock(mu_);
  const int64_t size = static_cast<int64_t>(bytes.size());
  // An empty f_ means an earlier reopen failed. With a cap of 20 and 20 bytes held, 5 more make 25
  // and rotate.
  if (n_ + size > cap_ || !f_) {
    if (n_ + size > cap_) {
      // Dropped before the rename, so a failed reopen leaves f_ empty and the next Write tries
      // again.
      f_.reset();
      // A failed rename (no file left after an earlier failed reopen) is no reason to stop.
      std::error_code ec;
      std::filesystem::rename(path_, path_ + ".1", ec);
    }
    if (base::Status s = openLocked(); !s) return base::Fail(s.error());
  }
  if (base::Status w = f_->Write(bytes); !w) return base::Fail(w.error());
  n_ += size;
  return bytes.size();
}

base::Result<std::unique_ptr<cappedLog>> openCappedLog(const std::string& path, int64_t cap) {
  std::unique_ptr<cappedLog> log(new cappedLog(path, cap));
  std::lock_guard lock(log->mu_);
  if (base::Status s = log->openLocked(); !s) return base::Fail(s.error());
  return log;
}

base::Logf cappedLogf(std::shared_ptr<cappedLog> log, base::Clock& clock) {
  // The Logf shares ownership of the log but holds the clock by reference, so the clock must
  // outlive it.
  return base::Logf([log = std::move(log), &clock](std::string_view text) {
    (void)log->Write(base::TimestampedLine(clock.Now(), text));
  });
}

}  // namespace pelmor::host
