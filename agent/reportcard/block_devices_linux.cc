/*
 * Finds the whole disks beneath a folder by turning its device number into a sysfs path and
 * walking down from there. Partitions lead to their parent, stacked devices to each of their
 * members, and a device with neither is listed as a disk.
 */
#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "agent/reportcard/linux_block_devices.h"
#include "agent/reportcard/linux_facts.h"

namespace pelmor::reportcard::internal {
namespace {

namespace fs = std::filesystem;

// Stacks deeper than this are a loop in sysfs, not a real device.
constexpr int kMaxDepth = 16;

void addDisks(const fs::path& device, int depth, std::vector<std::string>& disks) {
  std::error_code ec;
  if (depth > kMaxDepth) return;
  if (fs::exists(device / "partition", ec)) {
    addDisks(device.parent_path(), depth + 1, disks);
    return;
  }
  std::vector<fs::path> members;
  // With an error code given, a missing "slaves" directory yields no entries instead of throwing,
  // so a plain disk ends up with no members.
  for (const fs::directory_entry& entry : fs::directory_iterator(device / "slaves", ec)) {
    members.push_back(fs::canonical(entry.path(), ec));
    if (ec) members.pop_back();
  }
  if (members.empty()) {
    const std::string disk = "/dev/" + device.filename().string();
    // Branches can meet again: two partitions of sda under one stacked device give "/dev/sda"
    // once.
    if (std::find(disks.begin(), disks.end(), disk) == disks.end()) disks.push_back(disk);
    return;
  }
  // Directory order is unspecified; sorting keeps the result stable between runs.
  std::sort(members.begin(), members.end());
  for (const fs::path& member : members) addDisks(member, depth + 1, disks);
}

}  // namespace

base::Result<std::vector<std::string>> wholeDisksUnder(const std::string& folder,
                                                       const std::string& sys_dev_block) {
  // The folder may not exist yet, so its nearest existing ancestor is examined.
  const std::string at = nearestExisting(folder);
  struct stat st {};
  if (::stat(at.c_str(), &st) != 0) return base::Fail(base::Error::FromErrno(errno, "stat", at));
  const std::string number = fmt::format("{}:{}", major(st.st_dev), minor(st.st_dev));
  std::error_code ec;
  const fs::path device = fs::canonical(fs::path(sys_dev_block) / number, ec);
  if (ec) {
    return base::Fail(base::Errorf("{} is on no block device (device number {})", at, number));
  }
  return wholeDisksOf(device);
}

std::vector<std::string> wholeDisksOf(const std::string& sys_device) {
  std::vector<std::string> disks;
  addDisks(sys_device, 0, disks);
  return disks;
}

}  // namespace pelmor::reportcard::internal
