#include "agent/host/service/capped_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "base/mkdir_all.h"

namespace pelmor::host {

base::Status cappedLog::openLocked() {
  const std::string dir = std::filesystem::path(path_).parent_path().string();
  if (!dir.empty()) {
    if (base::Status s = base::MkdirAll(dir, 0755); !s) return s;
  }
  base::UniqueFd fd(::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
  if (!fd.valid()) return base::Fail(base::Error::FromErrno(errno, "open", path_));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return base::Fail(base::Error::FromErrno(errno, "stat", path_));
  f_ = std::move(fd);
  n_ = st.st_size;
  return {};
}

base::Result<size_t> cappedLog::Write(std::string_view bytes) {
  std::lock_guard lock(mu_);
  const int64_t size = static_cast<int64_t>(bytes.size());
  if (n_ + size > cap_ || !f_.valid()) {
    if (n_ + size > cap_) {
      f_.Close();
      // A failed rename (no file left after an earlier failed reopen) is no reason to stop.
      (void)std::rename(path_.c_str(), (path_ + ".1").c_str());
    }
    if (base::Status s = openLocked(); !s) return base::Fail(s.error());
  }
  size_t written = 0;
  while (written < bytes.size()) {
    ssize_t n = ::write(f_.get(), bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      n_ += static_cast<int64_t>(written);
      return base::Fail(base::Error::FromErrno(errno, "write", path_));
    }
    written += static_cast<size_t>(n);
  }
  n_ += size;
  return written;
}

base::Result<std::unique_ptr<cappedLog>> openCappedLog(const std::string& path, int64_t cap) {
  std::unique_ptr<cappedLog> log(new cappedLog(path, cap));
  std::lock_guard lock(log->mu_);
  if (base::Status s = log->openLocked(); !s) return base::Fail(s.error());
  return log;
}

base::Logf cappedLogf(std::shared_ptr<cappedLog> log, base::Clock& clock) {
  return base::Logf([log = std::move(log), &clock](std::string_view text) {
    (void)log->Write(base::TimestampedLine(clock.Now(), text));
  });
}

}  // namespace pelmor::host
