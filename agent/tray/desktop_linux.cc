#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "agent/tray/desktop.h"
#include "agent/tray/linux_shell.h"

namespace pelmor::tray {
namespace {

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

}  // namespace

std::unique_ptr<TrayShell> ThisDesktop() {
  const std::string opener = env("PELMOR_TRAY_OPENER");
  return std::make_unique<LinuxShell>(LinuxShellOptions{
      .folder = RuntimeFolder(), .opener = {opener.empty() ? "xdg-open" : opener}});
}

std::string UserLanguage() { return language(env("LANG")); }

// The account's comment field up to its first comma.
std::string UserDisplayName() {
  passwd pw{};
  passwd* found = nullptr;
  std::string buf(16384, '\0');
  if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr ||
      pw.pw_gecos == nullptr) {
    return "";
  }
  std::string gecos(pw.pw_gecos);
  return gecos.substr(0, gecos.find(','));
}

void StartAgain(const std::string& exe) {
  // The new program takes this process's place, as the same process.
  char* const args[] = {const_cast<char*>(exe.c_str()), nullptr};
  ::execv(exe.c_str(), args);
}

}  // namespace pelmor::tray
