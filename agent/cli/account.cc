/*
 * Takes the default user name and language from environment variables alone.
 */
#include "agent/cli/account.h"

#include <cctype>
#include <cstdlib>
#include <vector>

namespace pelmor::cli {

std::string accountUser() {
  // Under sudo, USER names the target account, so SUDO_USER is asked first.
  for (const char* name : {"SUDO_USER", "USER", "USERNAME"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return value;
  }
  return "";
}

std::string accountLang() {
  const char* value = std::getenv("LANG");
  std::string lang = value == nullptr ? "" : value;
  // "de_DE.UTF-8" becomes "de"; "C.UTF-8" becomes "C", which fails the length check and gives
  // "en".
  if (size_t cut = lang.find_first_of("_."); cut != std::string::npos && cut >= 1) {
    lang.resize(cut);
  }
  if (lang.size() != 2) return "en";
  for (char& c : lang) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lang;
}

}  // namespace pelmor::cli
