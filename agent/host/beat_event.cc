#include "agent/host/beat_event.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "shared/atomicfile/atomicfile.h"

namespace pelmor::host {
namespace {

class FifoBeatEvent final : public BeatEvent {
 public:
  explicit FifoBeatEvent(int fd) : fd_(fd) {}
  ~FifoBeatEvent() override { ::close(fd_); }

  base::Status Signal() override {
    char b = 1;
    if (::write(fd_, &b, 1) == 1) return {};
    // A full pipe is an event that is already set.
    if (errno == EAGAIN) return {};
    return base::Fail(base::Error::FromErrno(errno, "signal the beat event"));
  }

  base::Result<bool> TryWait() override {
    bool set = false;
    char buf[512];
    for (;;) {
      ssize_t n = ::read(fd_, buf, sizeof(buf));
      if (n > 0) {
        set = true;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN) {
        return base::Fail(base::Error::FromErrno(errno, "wait on the beat event"));
      }
      return set;
    }
  }

 private:
  int fd_;
};

class FileServiceWatch final : public ServiceWatch {
 public:
  explicit FileServiceWatch(std::string path) : path_(std::move(path)) {}

  base::Result<ServiceStatus> agentStatus() override {
    std::ifstream in(path_);
    if (!in) return base::Fail(base::Error::FromErrno(errno, "open", path_));
    ServiceStatus st;
    if (!(in >> st.state >> st.pid) || st.pid <= 0) {
      return base::Fail(base::Errorf("{}: not a service status", path_));
    }
    // A process that is gone (or a pid reused by a zombie's reaper) is a stopped service.
    if (::kill(st.pid, 0) != 0 && errno == ESRCH) return ServiceStatus{kServiceStopped, 0};
    return st;
  }

  base::Status endProcess(int pid) override {
    if (::kill(pid, SIGKILL) != 0) return base::Fail(base::Error::FromErrno(errno, "kill"));
    return {};
  }

 private:
  std::string path_;
};

}  // namespace

base::Result<std::unique_ptr<BeatEvent>> OpenFifoBeatEvent(const std::string& path) {
  if (::mkfifo(path.c_str(), 0600) != 0 && errno != EEXIST) {
    return base::Fail(base::Error::FromErrno(errno, "mkfifo", path));
  }
  // Not following links, and only our own FIFO: anyone else's could feed the warden beats.
  int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return base::Fail(base::Error::FromErrno(errno, "open", path));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode) || st.st_uid != ::geteuid() ||
      (st.st_mode & 0077) != 0) {
    ::close(fd);
    return base::Fail(base::Errorf("{}: not a private FIFO of this user", path));
  }
  return std::unique_ptr<BeatEvent>(std::make_unique<FifoBeatEvent>(fd));
}

base::Status StatusFile::report(int state, int pid) const {
  return atomicfile::Write(path_, std::to_string(state) + " " + std::to_string(pid) + "\n", 0644,
                           0755);
}

std::unique_ptr<ServiceWatch> StatusFileWatch(std::string path) {
  return std::make_unique<FileServiceWatch>(std::move(path));
}

}  // namespace pelmor::host
