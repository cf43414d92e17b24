#include "agent/host/machine/luks_header.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "agent/host/core/data_folder.h"
#include "base/error.h"
#include "base/unique_fd.h"
#include "shared/atomicfile/atomicfile.h"

namespace pelmor::host {

namespace {

constexpr std::string_view kLuksMagic = "LUKS\xba\xbe";
constexpr std::string_view kCopyName = "data-header.img";

// Reads exactly `size` bytes at the current offset; a short file gives "unexpected EOF", as
// Go's io.ReadFull.
base::Result<std::string> ReadFull(int fd, size_t size, const std::string& path) {
  std::string data(size, '\0');
  size_t got = 0;
  while (got < size) {
    ssize_t n = ::read(fd, data.data() + got, size - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::Error::FromErrno(errno, "read", path));
    }
    if (n == 0) {
      return base::Fail(base::Error(got == 0 ? "EOF" : "unexpected EOF"));
    }
    got += static_cast<size_t>(n);
  }
  return data;
}

}  // namespace

namespace internal {

void backupLUKSHeader(const DataFolder& paths, const std::string& data_disk,
                      const base::Logf& log) {
  if (data_disk.empty()) return;
  const std::string copy = paths.Join({paths.Dir(data_disk), kCopyName});
  struct stat st {};
  if (::stat(copy.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
      static_cast<size_t>(st.st_size) == kLuksHeaderSize) {
    return;
  }

  base::UniqueFd disk(::open(data_disk.c_str(), O_RDONLY | O_CLOEXEC));
  if (disk.get() < 0) {
    log("luks header backup: cannot read {}: {}", data_disk,
        base::Error::FromErrno(errno, "open", data_disk));
    return;
  }
  base::Result<std::string> magic = ReadFull(disk.get(), kLuksMagic.size(), data_disk);
  if (!magic) {
    log("luks header backup: cannot read {}: {}", data_disk, magic.error());
    return;
  }
  // Not formatted yet: the next bring-up tries again.
  if (*magic != kLuksMagic) return;
  if (::lseek(disk.get(), 0, SEEK_SET) != 0) {
    log("luks header backup: {}", base::Error::FromErrno(errno, "seek", data_disk));
    return;
  }
  base::Result<std::string> header = ReadFull(disk.get(), kLuksHeaderSize, data_disk);
  if (!header) {
    log("luks header backup: {} is shorter than its own header: {}", data_disk, header.error());
    return;
  }
  if (base::Status written = atomicfile::Write(copy, *header, 0600, 0700); !written) {
    log("luks header backup: could not write {}: {}", copy, written.error());
    return;
  }
  log("kept the data volume's LUKS header at {} ({} bytes) -- back it up with the flock id", copy,
      kLuksHeaderSize);
}

}  // namespace internal

}  // namespace pelmor::host
