/*
 * Builds a throwaway btrfs volume in an image file and ties its mount to the lifetime of the
 * returned object. Mount first checks what the machine offers, then leaves the shared mount
 * namespace, and only then formats, mounts and enables quotas. The calling thread stays in the new
 * namespace after the object is gone, since nothing switches it back.
 */
#include "testing/guestagent/squota_volume.h"

#include <fcntl.h>
#include <linux/btrfs.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>

#include "base/context.h"
#include "base/mkdir_all.h"
#include "base/process.h"

namespace pelmor::testing {

namespace {

constexpr char kVolume[] = "/var/lib/pelmor";
// Simple quotas (kernel 6.7 on); Debian 12's headers predate the command.
constexpr __u64 kQuotaCtlEnableSimpleQuota = 4;

base::Status run(std::vector<std::string> argv) {
  auto ran = base::RunChecked(base::Context::Background(), std::move(argv));
  if (!ran) return base::Fail(ran.error());
  return {};
}

}  // namespace

base::Result<std::unique_ptr<SquotaVolume>> SquotaVolume::Mount(const std::string& size) {
  // These checks come before unshare, so a machine that lacks something is reported with the
  // thread's namespace unchanged.
  if (::geteuid() != 0) return base::Fail(base::Error("a loop-device volume needs root"));
  if (!base::LookPath("mkfs.btrfs") || !base::LookPath("btrfs")) {
    return base::Fail(base::Error("btrfs-progs is not installed"));
  }
  if (::access("/dev/loop-control", F_OK) != 0) {
    return base::Fail(base::Error("no loop devices (/dev/loop-control)"));
  }
  if (::unshare(CLONE_NEWNS) != 0) return base::Fail(base::Error::FromErrno(errno, "unshare"));
  // Nothing mounted here may reach the machine's own namespace.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return base::Fail(base::Error::FromErrno(errno, "mount", "/ private"));
  }
  // Created before the first command because its dir_ holds the image; an early return destroys
  // both.
  std::unique_ptr<SquotaVolume> volume(new SquotaVolume());
  const std::string image = volume->dir_.Path("volume.img");
  if (auto made = run({"truncate", "-s", size, image}); !made) return base::Fail(made.error());
  if (auto made = run({"mkfs.btrfs", "-q", "-f", image}); !made) return base::Fail(made.error());
  if (auto made = base::MkdirAll(kVolume, 0755); !made) return base::Fail(made.error());
  if (auto mounted = run({"mount", "-o", "loop", image, kVolume}); !mounted) {
    return base::Fail(mounted.error());
  }
  // Set as soon as the mount succeeds, so that a failure in the quota steps below still unmounts
  // through the destructor.
  volume->mounted_ = true;

  int fd = ::open(kVolume, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::Error::FromErrno(errno, "open", kVolume));
  btrfs_ioctl_quota_ctl_args args{};
  args.cmd = kQuotaCtlEnableSimpleQuota;
  const int enabled = ::ioctl(fd, BTRFS_IOC_QUOTA_CTL, &args);
  // close may overwrite errno, so the ioctl's value is kept first.
  const int saved = errno;
  ::close(fd);
  if (enabled != 0) return base::Fail(base::Error::FromErrno(saved, "enable simple quotas on"));
  return volume;
}

SquotaVolume::~SquotaVolume() {
  // MNT_DETACH detaches the mount even while files on it are open. dir_, with the image, is
  // destroyed after this body.
  if (mounted_) (void)::umount2(kVolume, MNT_DETACH);
}

}  // namespace pelmor::testing
