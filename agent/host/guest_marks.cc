/*
 * Keeps the state of guest releases as small entries under one base directory: a symbolic link
 * that names a release tree, and two text files that each hold a release name. Readers turn a
 * missing or unreadable entry into an empty string, while writers report their errors. The link is
 * only read here, never created or moved.
 */
#include "agent/host/guest_marks.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "base/read_file.h"
#include "base/strings.h"
#include "shared/atomicfile/atomicfile.h"

namespace pelmor::host {

namespace {

std::string trimmedFile(const std::string& path) {
  base::Result<std::string> text = base::ReadFile(path);
  return text ? std::string(base::TrimSpace(*text)) : std::string();
}

}  // namespace

std::string FileGuestMarks::CommittedGuestRelease() {
  char target[PATH_MAX];
  const std::string link = base_ + "/guest";
  ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
  if (n <= 0) return "";
  // readlink adds no terminator, so the length bounds the text. A target of trees/guest-7/ loses
  // its trailing slash first, or the name after the last slash would be empty; then guest-7
  // remains, and finally 7.
  std::string name(target, static_cast<size_t>(n));
  while (name.size() > 1 && name.back() == '/') name.pop_back();
  if (auto slash = name.rfind('/'); slash != std::string::npos) name = name.substr(slash + 1);
  if (name.starts_with("guest-")) name = name.substr(6);
  return name;
}

std::string FileGuestMarks::GoodGuestRelease() { return trimmedFile(base_ + "/guest.good"); }

std::pair<std::string, bool> FileGuestMarks::GuestReverted() {
  std::string release = trimmedFile(base_ + "/guest.reverted");
  // Must be taken before the return, which moves the string away.
  const bool named = !release.empty();
  return {std::move(release), named};
}

base::Status FileGuestMarks::MarkGuestGood(const std::string& release) {
  const std::string tree = GuestTree(release);
  struct stat st {};
  // stat follows links, so a link to a directory passes as a tree. Checking before the write keeps
  // the mark from naming a tree that is absent at that moment.
  if (::stat(tree.c_str(), &st) != 0) {
    return base::Fail(base::Errorf("selfupdate: tree {} is not a directory ({})", tree,
                                   base::Error::FromErrno(errno, "stat", tree)));
  }
  if (!S_ISDIR(st.st_mode)) {
    return base::Fail(
        base::Errorf("selfupdate: tree {} is not a directory ({})", tree, "not a directory"));
  }
  return atomicfile::Write(base_ + "/guest.good", release + "\n", 0644, 0755);
}

base::Status FileGuestMarks::MarkGuestReverted(const std::string& release) {
  return atomicfile::Write(base_ + "/guest.reverted", release + "\n", 0644, 0755);
}

base::Status FileGuestMarks::ClearGuestGood() {
  const std::string path = base_ + "/guest.good";
  // A mark that is already gone counts as success, so clearing twice is harmless.
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  return base::Fail(base::Error::FromErrno(errno, "remove", path));
}

// Adds the prefix that CommittedGuestRelease strips; the two must change together.
std::string FileGuestMarks::GuestTree(const std::string& release) {
  return fmt::format("{}/guest-{}", base_, release);
}

}  // namespace pelmor::host
