/*
 * Hands reads and writes of the guest marks to the layout object and caches nothing between calls.
 * Only clearing the good mark touches the filesystem here, at the path the layout names.
 */
#include "agent/host/machine/guest_marks.h"

#include <unistd.h>

#include <cerrno>

namespace pelmor::host {

std::string FileGuestMarks::CommittedGuestRelease() { return layout_.CommittedGuestRelease(); }

std::string FileGuestMarks::GoodGuestRelease() { return layout_.GoodGuestRelease(); }

std::pair<std::string, bool> FileGuestMarks::GuestReverted() {
  std::optional<std::string> release = layout_.GuestReverted();
  // The flag tells a missing mark from a present one; without a mark the string is empty.
  return {release.value_or(""), release.has_value()};
}

base::Status FileGuestMarks::MarkGuestGood(const std::string& release) {
  return layout_.MarkGuestGood(release);
}

base::Status FileGuestMarks::MarkGuestReverted(const std::string& release) {
  return layout_.MarkGuestReverted(release);
}

base::Status FileGuestMarks::ClearGuestGood() {
  const std::string path = layout_.GoodGuestPath();
  // A file already gone counts as success, so clearing twice is harmless. errno is read right
  // after unlink, before another call can change it.
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  return base::Fail(base::Error::FromErrno(errno, "remove", path));
}

std::string FileGuestMarks::GuestTree(const std::string& release) {
  return layout_.GuestTree(release);
}

}  // namespace pelmor::host
