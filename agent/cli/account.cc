#include "agent/cli/account.h"

#include <pwd.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <vector>

namespace pelmor::cli {

std::string accountUser() {
  for (const char* name : {"SUDO_USER", "USER", "USERNAME"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return value;
  }
  return "";
}

std::string accountName(const std::string& user) {
  if (user.empty()) return "";
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd entry;
  struct passwd* found = nullptr;
  if (::getpwnam_r(user.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
      found == nullptr || found->pw_gecos == nullptr) {
    return "";
  }
  std::string gecos = found->pw_gecos;
  return gecos.substr(0, gecos.find(','));
}

std::string accountLang() {
  const char* value = std::getenv("LANG");
  std::string lang = value == nullptr ? "" : value;
  if (size_t cut = lang.find_first_of("_."); cut != std::string::npos && cut >= 1) {
    lang.resize(cut);
  }
  if (lang.size() != 2) return "en";
  for (char& c : lang) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lang;
}

}  // namespace pelmor::cli
