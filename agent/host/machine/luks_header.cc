/*
 * Keeps a copy of a LUKS data disk's header in the disk's own folder. The work runs from cheap
 * checks to the costly read: an existing full-size copy ends it, then the six magic bytes decide
 * whether the disk is formatted, and only then is the whole header read and written.
 */
#include "agent/host/machine/luks_header.h"

#include <string_view>

#include "agent/host/core/data_folder.h"
#include "base/error.h"
#include "base/input_file.h"
#include "shared/atomicfile/atomicfile.h"

namespace pelmor::host {

namespace {

constexpr std::string_view kLuksMagic = "LUKS\xba\xbe";
constexpr std::string_view kCopyName = "data-header.img";

// Reads exactly `size` bytes from the start; a short file gives "unexpected EOF", as Go's
// io.ReadFull.
base::Result<std::string> ReadFull(base::InputFile& file, size_t size) {
  std::string data(size, '\0');
  size_t got = 0;
  while (got < size) {
    // A read may return fewer bytes than asked, so each round continues at offset `got` with the
    // remainder.
    base::Result<size_t> n = file.ReadAt(data.data() + got, size - got, got);
    if (!n) return base::Fail(n.error());
    // A zero-byte read is the end of the file: "EOF" if nothing was read, "unexpected EOF" if some
    // bytes were.
    if (*n == 0) return base::Fail(base::Error(got == 0 ? "EOF" : "unexpected EOF"));
    got += *n;
  }
  return data;
}

}  // namespace

namespace internal {

void backupLUKSHeader(const DataFolder& paths, const std::string& data_disk,
                      const base::Logf& log) {
  if (data_disk.empty()) return;
  const std::string copy = paths.Join({paths.Dir(data_disk), kCopyName});
  // Only kind and size are compared, not content; a copy of any other size is written again.
  if (base::Result<base::FileStat> st = base::Stat(copy);
      st && st->kind == base::FileStat::Kind::kFile &&
      static_cast<size_t>(st->size) == kLuksHeaderSize) {
    return;
  }

  base::Result<base::InputFile> disk = base::InputFile::Open(data_disk);
  if (!disk) {
    log("luks header backup: cannot read {}: {}", data_disk, disk.error());
    return;
  }
  base::Result<std::string> magic = ReadFull(*disk, kLuksMagic.size());
  if (!magic) {
    log("luks header backup: cannot read {}: {}", data_disk, magic.error());
    return;
  }
  // Not formatted yet: the next bring-up tries again.
  if (*magic != kLuksMagic) return;
  // Reads from offset 0 again, so the copy includes the magic.
  base::Result<std::string> header = ReadFull(*disk, kLuksHeaderSize);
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
