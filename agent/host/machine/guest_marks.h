// The installed-version layout's guest marks: which guest bundle is committed, which one the guest
// last ran well after a push and which one it refused or fell back from.
#pragma once

#include <string>
#include <utility>

#include "agent/selfupdate/layout.h"
#include "base/error.h"

namespace pelmor::host {

class GuestMarks {
 public:
  virtual ~GuestMarks() = default;

  // The committed guest bundle's release: the link "guest" names "guest-<release>"; empty when
  // there is no link.
  virtual std::string CommittedGuestRelease() = 0;
  // The trimmed "guest.good"; empty when unreadable.
  virtual std::string GoodGuestRelease() = 0;
  // The trimmed "guest.reverted", and whether it names a release.
  virtual std::pair<std::string, bool> GuestReverted() = 0;
  // Writes "guest.good" whole; fails unless the release's tree is a folder.
  virtual base::Status MarkGuestGood(const std::string& release) = 0;
  // Writes "guest.reverted" whole; the tree is not checked.
  virtual base::Status MarkGuestReverted(const std::string& release) = 0;
  // Removes "guest.good" (gone already is fine).
  virtual base::Status ClearGuestGood() = 0;
  // The folder of the release's bundle: "<base>/guest-<release>".
  virtual std::string GuestTree(const std::string& release) = 0;
};

// The marks where the installed-version layout keeps them, read and written through it.
class FileGuestMarks final : public GuestMarks {
 public:
  explicit FileGuestMarks(const std::string& base) : layout_(selfupdate::New(base, "")) {}

  std::string CommittedGuestRelease() override;
  std::string GoodGuestRelease() override;
  std::pair<std::string, bool> GuestReverted() override;
  base::Status MarkGuestGood(const std::string& release) override;
  base::Status MarkGuestReverted(const std::string& release) override;
  base::Status ClearGuestGood() override;
  std::string GuestTree(const std::string& release) override;

 private:
  selfupdate::Layout layout_;
};

}  // namespace pelmor::host
