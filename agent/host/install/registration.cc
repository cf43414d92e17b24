/*
 * Makes and reverts the registry changes of a Windows install through the Registry it is handed.
 * Functions with several steps stop at the first failure and leave the earlier steps in place, so
 * a failed call may have done part of its work. The two Path functions share one shape: read the
 * current text, let pathWith or pathWithout work out the new one, and write only when there is
 * one. No state is kept between calls.
 */
#include "agent/host/install/registration.h"

#include "agent/host/install/windows_install.h"
#include "agent/platform/transient.h"

namespace pelmor::host {
namespace {

using registry::RegistryRoot;
using RegValue = registry::RegistryValue;

// The users root holds one subkey per user, so this gives S-1-5-21-1-2-3-1001\Software\... for
// that user. Callers turn away an empty user first, as the result would then begin with a
// backslash.
std::string userKey(const std::string& user, const char* key) { return user + "\\" + key; }

// A Path may hold references such as %SystemRoot%, which Windows expands only in values of the
// expandable kind; in a plain string they would stay literal text.
RegValue expandable(std::string text) {
  RegValue value = RegValue::String(std::move(text));
  value.kind = RegValue::Kind::kExpandString;
  return value;
}

}  // namespace

base::Status runAtLogon(registry::Registry& reg, const std::string& user, const std::string& tray) {
  if (user.empty()) return {};
  // Quoting is done before " --open" is added, so the switch stays outside the quotes: "C:\Program
  // Files\pelmor-tray.exe" --open.
  const std::string program = platform::internal::windowsCommandLine({tray});
  if (base::Status s = reg.Write(RegistryRoot::kUsers, userKey(user, kRunKey), kLogonValue,
                                 RegValue::String(program));
      !s) {
    return s;
  }
  return reg.Write(RegistryRoot::kUsers, userKey(user, kRunOnceKey), kLogonValue,
                   RegValue::String(program + " --open"));
}

base::Status offLogon(registry::Registry& reg, const std::string& user) {
  if (user.empty()) return {};
  for (const char* key : {kRunKey, kRunOnceKey}) {
    if (base::Status s = reg.Delete(RegistryRoot::kUsers, userKey(user, key), kLogonValue); !s) {
      return s;
    }
  }
  return {};
}

base::Status putOnPath(registry::Registry& reg, const std::string& folder, const base::Logf& say) {
  base::Result<RegValue> path = reg.Read(RegistryRoot::kLocalMachine, kEnvironmentKey, "Path");
  // A Path that can't be read is an error and not an empty text; going on would replace the whole
  // machine Path with this one folder.
  if (!path) return base::Fail(path.error());
  std::optional<std::string> with = pathWith(path->text, folder);
  if (!with) return {};
  say("adding {} to the system PATH", folder);
  return reg.Write(RegistryRoot::kLocalMachine, kEnvironmentKey, "Path", expandable(*with));
}

base::Status offPath(registry::Registry& reg, const std::string& folder) {
  base::Result<RegValue> path = reg.Read(RegistryRoot::kLocalMachine, kEnvironmentKey, "Path");
  if (!path) return base::Fail(path.error());
  std::optional<std::string> without = pathWithout(path->text, folder);
  if (!without) return {};
  return reg.Write(RegistryRoot::kLocalMachine, kEnvironmentKey, "Path", expandable(*without));
}

base::Status registerUninstall(registry::Registry& reg, const std::string& agent,
                               const std::string& data_folder, const std::string& release,
                               const std::string& day) {
  for (const RegistryValue& v : installedAppsValues(agent, data_folder, release, day)) {
    // Whatever is not a string must hold a uint32_t, or std::get would throw.
    const RegValue value = std::holds_alternative<std::string>(v.data)
                               ? RegValue::String(std::get<std::string>(v.data))
                               : RegValue::Dword(std::get<uint32_t>(v.data));
    if (base::Status s = reg.Write(RegistryRoot::kLocalMachine, kUninstallKey, v.name, value); !s) {
      return s;
    }
  }
  return {};
}

base::Status unregisterUninstall(registry::Registry& reg) {
  return reg.Delete(RegistryRoot::kLocalMachine, kUninstallKey, "");
}

base::Status disableBridgeSTA(registry::Registry& reg) {
  return reg.Write(RegistryRoot::kLocalMachine, kBridgeServiceKey, "DisableSTA",
                   RegValue::Dword(1));
}

base::Status restoreBridgeSTA(registry::Registry& reg) {
  return reg.Delete(RegistryRoot::kLocalMachine, kBridgeServiceKey, "DisableSTA");
}

}  // namespace pelmor::host
