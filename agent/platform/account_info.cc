/*
 * Works out a Windows user's Documents folder from the registry. The user's own hive gives the
 * folder as stored, the machine's profile list gives the profile folder, and the two are joined by
 * text replacement. The caller supplies the expansion of other environment references, so the
 * logic runs without Windows.
 */
#include "agent/platform/account_info.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

namespace pelmor::platform::internal {

namespace {

constexpr std::string_view kUserProfile = "%USERPROFILE%";
constexpr char kShellFolders[] =
    "\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders";
constexpr char kProfileList[] = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList\\";

}  // namespace

std::string expandUserProfile(std::string_view raw, std::string_view profile) {
  // kUserProfile is upper case: each character of `raw` is compared in upper case.
  const auto at =
      std::search(raw.begin(), raw.end(), kUserProfile.begin(), kUserProfile.end(),
                  [](char a, char b) { return std::toupper(static_cast<unsigned char>(a)) == b; });
  if (at == raw.end()) return std::string(raw);
  const size_t i = static_cast<size_t>(at - raw.begin());
  return std::string(raw.substr(0, i)) + std::string(profile) +
         std::string(raw.substr(i + kUserProfile.size()));
}

base::Result<std::string> userDocuments(
    registry::Registry& reg, const std::string& sid,
    const std::function<std::string(const std::string&)>& expand) {
  const std::string folders = sid + kShellFolders;
  // Only tests that the key exists. The names are not used, but a missing key gets a message that
  // points to the logon.
  if (base::Result<std::vector<std::string>> key =
          reg.Subkeys(registry::RegistryRoot::kUsers, folders);
      !key) {
    return base::Fail(
        base::Wrapf(key.error(), "the account's settings are not loaded (not logged on?)"));
  }
  base::Result<registry::RegistryValue> personal =
      reg.Read(registry::RegistryRoot::kUsers, folders, "Personal");
  if (!personal) return base::Fail(personal.error());
  base::Result<registry::RegistryValue> profile =
      reg.Read(registry::RegistryRoot::kLocalMachine, kProfileList + sid, "ProfileImagePath");
  if (!profile) return base::Fail(profile.error());
  // %USERPROFILE% is replaced first, because `expand` would fill in the profile of the account
  // running this process instead of the one of `sid`.
  return expand(expandUserProfile(personal->text, expand(profile->text)));
}

}  // namespace pelmor::platform::internal
