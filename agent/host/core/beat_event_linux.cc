/*
 * Makes a FIFO act as an auto-reset event: a signal writes one byte, and a wait drains all the
 * bytes there, so many signals read as one. Both sides open the same path and share nothing but
 * the pipe. The opener checks the FIFO before wrapping its descriptor.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "agent/host/core/beat_event.h"
#include "base/unique_fd.h"

namespace pelmor::host {
namespace {

class FifoBeatEvent final : public BeatEvent {
 public:
  explicit FifoBeatEvent(base::UniqueFd fd) : fd_(std::move(fd)) {}

  base::Status Signal() override {
    char b = 1;
    if (::write(fd_.get(), &b, 1) == 1) return {};
    // A full pipe is an event that is already set.
    if (errno == EAGAIN) return {};
    return base::Fail(base::Error::FromErrno(errno, "signal the beat event"));
  }

  base::Result<bool> TryWait() override {
    // 1000 pending signals take reads of 512 and 488 bytes, then EAGAIN ends the loop with true.
    bool set = false;
    char buf[512];
    for (;;) {
      ssize_t n = ::read(fd_.get(), buf, sizeof(buf));
      if (n > 0) {
        set = true;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN) {
        return base::Fail(base::Error::FromErrno(errno, "wait on the beat event"));
      }
      // An empty pipe gives EAGAIN and not end of file, since this read-write descriptor is itself
      // a writer.
      return set;
    }
  }

 private:
  base::UniqueFd fd_;
};

}  // namespace

base::Result<std::unique_ptr<BeatEvent>> OpenBeatEvent(const std::string& path) {
  // EEXIST is fine: whichever side comes second opens the first one's FIFO.
  if (::mkfifo(path.c_str(), 0600) != 0 && errno != EEXIST) {
    return base::Fail(base::Error::FromErrno(errno, "mkfifo", path));
  }
  // Not following links, and only our own FIFO: anyone else's could feed the warden beats.
  base::UniqueFd fd(::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.valid()) return base::Fail(base::Error::FromErrno(errno, "open", path));
  struct stat st {};
  // Checking the open descriptor, not the path, means that what was checked is what gets used.
  // Mode 0600 passes, 0640 does not.
  if (::fstat(fd.get(), &st) != 0 || !S_ISFIFO(st.st_mode) || st.st_uid != ::geteuid() ||
      (st.st_mode & 0077) != 0) {
    return base::Fail(base::Errorf("{}: not a private FIFO of this user", path));
  }
  return std::unique_ptr<BeatEvent>(std::make_unique<FifoBeatEvent>(std::move(fd)));
}

}  // namespace pelmor::host
