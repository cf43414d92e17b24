/*
 * Makes the guest's data and state disk files and later enlarges the state disk. startFill runs
 * provisionDisks, in a background task when a file is missing, and joinFill waits for the result;
 * the two share a diskFill, which holds the status, the done signal and the deadline.
 * growStateDisk works apart from these: it measures the guest and the PC, lets stateDiskGrowth
 * work out the new size, then passes that size to the file, the machine and the guest in turn.
 */
#include "agent/host/machine/guest_disks.h"

#include <fmt/format.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <limits>

#include "agent/host/core/size_text.h"
#include "agent/platform/thick_disk.h"
#include "base/duration.h"
#include "base/input_file.h"
#include "base/quote.h"

namespace pelmor::host {
namespace {

// Only a definite "no such file" counts as missing. An unconfigured path, or a path that cannot be
// examined for another reason, does not, so it neither causes a background task nor is logged as a
// new disk.
bool missing(const std::string& path) {
  if (path.empty()) return false;
  base::Result<base::FileStat> st = base::Lstat(path);
  return !st && st.error().Errno() == ENOENT;
}

}  // namespace

std::string diskFolder(const std::string& path) {
  std::string parent = std::filesystem::path(path).parent_path().string();
  return parent.empty() ? std::string(".") : parent;
}

base::Result<int64_t> parseSize(std::string_view text) {
  auto refuse = [&] {
    return base::Fail(base::Errorf("{} is not a whole number of GiB (e.g. 4G)", base::Quote(text)));
  };
  size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  const size_t digits = i;
  // A count whose bytes would not fit is refused as it stands: it is no size anyone means.
  constexpr int64_t kMost = std::numeric_limits<int64_t>::max() / kGiB;
  int64_t n = 0;
  for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
    // Checked before multiplying, so n never exceeds ten times kMost plus 9, far inside int64. The
    // last digit can still carry n past kMost, as with 8589934592, which is why the limit is
    // tested again after the loop.
    if (n > kMost) return refuse();
    n = n * 10 + (text[i] - '0');
  }
  // i equals digits when no digit was read, as in "G" or "-". A minus sign is parsed only to be
  // refused here with the same message.
  if (i == digits || negative || n <= 0 || n > kMost) return refuse();
  if (i >= text.size() || (text[i] != 'G' && text[i] != 'g')) return refuse();
  return n * kGiB;
}

base::Status allocateLogged(std::string_view what, const std::string& path, int64_t size,
                            const base::Logf& logf) {
  // Has to be read before the allocation, after which the file exists in either case. It decides
  // only about logging: AllocateThick is called for an existing file too.
  const bool fresh = missing(path);
  const auto began = std::chrono::steady_clock::now();
  if (fresh) logf("disks: making this node's {}, {} at {}", what, formatSize(size), path);
  if (base::Status made = platform::AllocateThick(path, size); !made) {
    return base::Fail(base::Wrapf(made.error(), "host"));
  }
  if (fresh) {
    const base::Duration took = std::chrono::steady_clock::now() - began;
    logf("disks: the {} is made ({})", what,
         base::FormatDuration(base::RoundDuration(took, std::chrono::seconds(1))));
  }
  return {};
}

base::Status provisionDisks(const Config& cfg, const base::Logf& logf) {
  // The folders are marked before any file is made, because on btrfs a folder's no-copy-on-write
  // attribute passes only to files created in it afterwards. A failure is only logged, as many
  // filesystems have no such attribute.
  for (const std::string* disk : {&cfg.data_disk, &cfg.state_disk}) {
    if (disk->empty()) continue;
    if (base::Status s = platform::SetNoCOW(diskFolder(*disk)); !s) {
      logf(
          "disks: {}; a copy-on-write host filesystem may still run this node out of space "
          "underneath its guest",
          s.error());
    }
  }
  if (!cfg.data_disk.empty()) {
    // The size is parsed before either file is allocated, so a bad data size leaves the state disk
    // unmade as well.
    base::Result<int64_t> size = parseSize(cfg.data_size);
    if (!size) return base::Fail(base::Wrapf(size.error(), "host: this node's data volume size"));
    if (base::Status s = allocateLogged("data volume", cfg.data_disk, *size, logf); !s) return s;
  }
  if (!cfg.state_disk.empty()) {
    return allocateLogged("state disk", cfg.state_disk, kStateDiskInitial, logf);
  }
  return {};
}

// The budget starts when the fill is created, not when joinFill is called, so time the agent
// spends on other work in between counts against it.
diskFill::diskFill()
    : done_(base::WithCancel(base::Context::Background())),
      by_(std::chrono::steady_clock::now() + kProvisionBudget) {}

diskFill::~diskFill() = default;

void diskFill::finish(base::Status result) {
  // The result is stored before the signal: a reader that sees done() may then read err() without
  // a lock.
  err_ = std::move(result);
  done_.second();
}

std::shared_ptr<diskFill> startFill(const Config& cfg, const base::Logf& logf) {
  auto fill = std::make_shared<diskFill>();
  // With nothing missing the work runs in the caller, which gets back a fill that is already done.
  if (missing(cfg.data_disk) || missing(cfg.state_disk)) {
    // The task owns its copy of the configuration; the fill it writes into outlives it, since
    // the fill joins the task when it goes.
    fill->task_.Go([f = fill.get(), cfg, logf] { f->finish(provisionDisks(cfg, logf)); });
  } else {
    fill->finish(provisionDisks(cfg, logf));
  }
  return fill;
}

base::Status joinFill(const Config& cfg, const base::Context& ctx, LocalRequests& local,
                      diskFill& fill, const base::Logf& logf) {
  // A finished fill returns its result without opening the door, even when ctx has ended
  // meanwhile.
  if (fill.done().Done()) return fill.err();
  auto [bounded, cancel] = base::WithDeadline(ctx, fill.by());
  base::Status held = holdDoor(
      cfg, bounded, local, [] { return std::string("pelmor is making this node's disks"); },
      fill.done(), logf);
  cancel();
  if (!held) {
    // A failed hold can come from the caller's context or from the fill's deadline. The caller's
    // is tested first, so that a shutdown is not reported as disks that took too long.
    if (ctx.Done()) return base::Fail(ctx.Err().error());
    return base::Fail(base::Errorf("host: this node's disks were not made within {}",
                                   base::FormatDuration(kProvisionBudget)));
  }
  return fill.err();
}

base::Result<int64_t> stateDiskGrowth(int64_t guest_free, int64_t need, int64_t file_size,
                                      int64_t host_free) {
  if (guest_free >= need) return 0;
  const int64_t shortfall = need - guest_free;
  // An eighth is added on top of the shortfall and the sum is rounded up to whole steps. A
  // shortfall of 900 MiB becomes 1012.5 MiB and grows the disk by 1 GiB; 920 MiB becomes 1035 MiB
  // and grows it by 2 GiB.
  const int64_t wanted = shortfall + shortfall / 8;
  const int64_t growth = (wanted + kStateDiskStep - 1) / kStateDiskStep * kStateDiskStep;
  // The PC must keep more than its reserve: a growth that would leave exactly the reserve is
  // refused too.
  if (host_free > 0 && host_free <= growth + kHostDiskReserve) {
    return base::Fail(base::Error::Wrapping(
        fmt::format("{}: the guest's disk needs {} more and this computer has {} free (keeping {} "
                    "for itself)",
                    kErrHostDiskFull.text, formatSize(growth), formatSize(host_free),
                    formatSize(kHostDiskReserve)),
        {kErrHostDiskFull}));
  }
  return file_size + growth;
}

base::Status growStateDisk(const Config& cfg, const base::Context& ctx, stateGrower& guest,
                           const std::function<base::Status(const base::Context&, int64_t)>& resize,
                           int64_t need, const FreeMBReader& host_free_mb, const base::Logf& logf) {
  base::Result<stateGrower::Room> room = guest.StorageFree(ctx);
  if (!room) return base::Fail(base::Wrapf(room.error(), "measure the guest's disk"));
  base::Result<base::FileStat> st = base::Stat(cfg.state_disk);
  if (!st) return base::Fail(st.error());
  // The reader counts in units of 2^20 bytes. Without a reader the value is 0, which
  // stateDiskGrowth takes as unknown.
  const int64_t host_free =
      host_free_mb ? host_free_mb(diskFolder(cfg.state_disk)) * (int64_t{1} << 20) : 0;
  base::Result<int64_t> size = stateDiskGrowth(room->free, need, st->size, host_free);
  if (!size) return base::Fail(size.error());
  // The value is the file's new total size, not an increment, so 0 can stand for "no growth
  // needed".
  if (*size == 0) return {};
  // Whatever stops the extension is reported as a full host disk, with the cause wrapped beside
  // the sentinel so that callers can test for either.
  if (base::Status grown = platform::ExtendThick(cfg.state_disk, *size); !grown) {
    return base::Fail(
        base::Error::Wrapping(fmt::format("{}: {}", kErrHostDiskFull.text, grown.error().message()),
                              {kErrHostDiskFull, grown.error()}));
  }
  // The order matters: the machine can only show a size the file already has, and the guest's file
  // system can only grow into room the machine shows.
  if (base::Status s = resize(ctx, *size); !s) return s;
  if (base::Status s = guest.StorageGrow(ctx, *size); !s) return s;
  logf("state disk: grown from {} to {} (the guest had {} free, needs {})", formatSize(st->size),
       formatSize(*size), formatSize(room->free), formatSize(need));
  return {};
}

}  // namespace pelmor::host
