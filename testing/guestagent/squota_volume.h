// A btrfs file system with simple quotas on a loop device, mounted on /var/lib/pelmor inside a
// private mount namespace of the test process, so that guest code that names the data volume's
// fixed paths runs against a real volume without touching the machine's own mounts.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "testing/temp_dir.h"

namespace pelmor::testing {

class SquotaVolume {
 public:
  // Moves the calling thread (and the threads and commands it starts later) into a new private
  // mount namespace, makes a fresh file system in a sparse image, mounts it with a loop device
  // on /var/lib/pelmor and enables simple quotas through the quota ioctl (this machine's
  // btrfs-progs cannot, its kernel can). Fails with what is missing: root, btrfs-progs, loop
  // devices or the kernel's simple quotas. `size` is the sparse image's, as truncate reads it.
  static base::Result<std::unique_ptr<SquotaVolume>> Mount(const std::string& size = "256M");
  // Unmounts; the loop device goes with its last mount.
  ~SquotaVolume();
  SquotaVolume(const SquotaVolume&) = delete;
  SquotaVolume& operator=(const SquotaVolume&) = delete;

 private:
  SquotaVolume() = default;
  TempDir dir_;
  bool mounted_ = false;
};

}  // namespace pelmor::testing
