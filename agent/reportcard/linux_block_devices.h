// The whole disks a Linux file system lives on: from the folder's device number through
// /sys/dev/block, up from a partition to its disk and down through device-mapper and md members
// (`slaves`) to the disks under them.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace pelmor::reportcard::internal {

// The disks under the file system holding `folder` (or its nearest existing parent), as /dev
// paths in the order found; `sys_dev_block` is the sysfs folder of block device numbers.
base::Result<std::vector<std::string>> wholeDisksUnder(
    const std::string& folder, const std::string& sys_dev_block = "/sys/dev/block");

// The whole disks under one block device's sysfs folder (/sys/devices/.../block/<name>).
std::vector<std::string> wholeDisksOf(const std::string& sys_device);

}  // namespace pelmor::reportcard::internal
