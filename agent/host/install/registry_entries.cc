/*
 * Puts an install's entries into the registry it is handed and takes them out again. Both Path
 * functions go through rewriteMachinePath and differ only in the edit they pass, while the
 * deletions go through goneIsFine, so that an uninstall can be repeated. registerUninstall creates
 * the Installed-apps entry; listEntry later refreshes an existing one and does not create it.
 * Functions with several steps stop at the first failure and keep what was already written.
 */
#include "agent/host/install/registry_entries.h"

#include <optional>

#include "agent/host/install/windows_install.h"
#include "agent/platform/transient.h"
#include "base/tree_size.h"

namespace pelmor::host {
namespace {

using registry::RegistryRoot;
using Value = registry::RegistryValue;

std::string userKey(const std::string& user, const char* key) { return user + "\\" + key; }

// A deletion whose goal, the value or key being gone, may already be met.
base::Status goneIsFine(base::Status s) {
  // Only "does not exist" becomes success; another error, such as a refused access, still reaches
  // the caller.
  if (!s && s.error().IsNotExist()) return {};
  return s;
}

Value expandable(std::string text) {
  Value value = Value::String(std::move(text));
  value.kind = Value::Kind::kExpandString;
  return value;
}

// The machine Path rewritten by `change` (nullopt: nothing to change).
base::Result<bool> rewriteMachinePath(
    registry::Registry& reg,
    const std::function<std::optional<std::string>(std::string_view)>& change,
    const std::function<void()>& announce) {
  base::Result<Value> path = reg.Read(RegistryRoot::kLocalMachine, kMachineEnvironmentKey, "Path");
  // A missing Path is passed on as an error and not taken as empty, so no new Path holding just
  // the one folder is created.
  if (!path) return base::Fail(path.error());
  std::optional<std::string> changed = change(path->text);
  // Returns before anything is written or announced, so running programs are not told of a change
  // that did not happen.
  if (!changed) return false;
  if (base::Status s = reg.Write(RegistryRoot::kLocalMachine, kMachineEnvironmentKey, "Path",
                                 expandable(std::move(*changed)));
      !s) {
    return base::Fail(s.error());
  }
  // Comes after the write has succeeded, because programs told earlier would read the old Path. An
  // empty function is allowed and skipped.
  if (announce) announce();
  return true;
}

}  // namespace

base::Status registerUninstall(registry::Registry& reg, const std::string& agent,
                               const std::string& data_folder, const std::string& release,
                               const std::string& day) {
  for (const host::RegistryValue& v : installedAppsValues(agent, data_folder, release, day)) {
    const Value value = std::holds_alternative<uint32_t>(v.data)
                            ? Value::Dword(std::get<uint32_t>(v.data))
                            : Value::String(std::get<std::string>(v.data));
    if (base::Status s = reg.Write(RegistryRoot::kLocalMachine, kInstalledAppsKey, v.name, value);
        !s) {
      return s;
    }
  }
  return {};
}

base::Status listEntry(registry::Registry& reg, const std::string& release,
                       const std::string& data_folder) {
  // Subkeys serves only to test that the key exists; its list is not used. Without this test the
  // writes below would leave an install that has no entry with a partial one, a version and a size
  // but no name or uninstall command.
  if (base::Result<std::vector<std::string>> key =
          reg.Subkeys(RegistryRoot::kLocalMachine, kInstalledAppsKey);
      !key) {
    if (key.error().IsNotExist()) return {};
    return base::Fail(key.error());
  }
  base::Result<Value> listed =
      reg.Read(RegistryRoot::kLocalMachine, kInstalledAppsKey, "DisplayVersion");
  // A failed read counts as a difference, so a missing DisplayVersion is written anew; an equal
  // one is not rewritten.
  if (!listed || listed->text != release) {
    if (base::Status s = reg.Write(RegistryRoot::kLocalMachine, kInstalledAppsKey, "DisplayVersion",
                                   Value::String(release));
        !s) {
      return s;
    }
  }
  // Measured and written on every call that gets here, even for an unchanged release, since the
  // data folder's size can change between starts.
  return reg.Write(RegistryRoot::kLocalMachine, kInstalledAppsKey, "EstimatedSize",
                   Value::Dword(estimatedSizeKiB(base::TreeSize(data_folder))));
}

base::Status unlistEntry(registry::Registry& reg) {
  return goneIsFine(reg.DeleteKey(RegistryRoot::kLocalMachine, kInstalledAppsKey));
}

base::Status runAtLogon(registry::Registry& reg, const std::string& user, const std::string& tray) {
  if (user.empty()) return {};
  const std::string program = platform::internal::windowsCommandLine({tray});
  if (base::Status s = reg.Write(RegistryRoot::kUsers, userKey(user, kRunKey), kLogonValue,
                                 Value::String(program));
      !s) {
    return s;
  }
  return reg.Write(RegistryRoot::kUsers, userKey(user, kRunOnceKey), kLogonValue,
                   Value::String(program + " --open"));
}

base::Status offLogon(registry::Registry& reg, const std::string& user) {
  if (user.empty()) return {};
  for (const char* key : {kRunKey, kRunOnceKey}) {
    // goneIsFine sits inside the loop so that a Run value already gone does not keep the RunOnce
    // one from being deleted. Windows removes a RunOnce value when it runs it, so its absence is
    // normal.
    if (base::Status s =
            goneIsFine(reg.DeleteValue(RegistryRoot::kUsers, userKey(user, key), kLogonValue));
        !s) {
      return s;
    }
  }
  return {};
}

base::Result<bool> onMachinePath(registry::Registry& reg, const std::string& folder,
                                 const std::function<void()>& announce) {
  return rewriteMachinePath(
      reg, [&folder](std::string_view path) { return pathWith(path, folder); }, announce);
}

base::Result<bool> offMachinePath(registry::Registry& reg, const std::string& folder,
                                  const std::function<void()>& announce) {
  return rewriteMachinePath(
      reg, [&folder](std::string_view path) { return pathWithout(path, folder); }, announce);
}

base::Status disableBridgeSTA(registry::Registry& reg) {
  return reg.Write(RegistryRoot::kLocalMachine, kBridgeServiceKey, "DisableSTA", Value::Dword(1));
}

base::Status restoreBridgeSTA(registry::Registry& reg) {
  // goneIsFine comes before the wrapping, so a missing value is a success and the added text marks
  // real failures.
  if (base::Status s =
          goneIsFine(reg.DeleteValue(RegistryRoot::kLocalMachine, kBridgeServiceKey, "DisableSTA"));
      !s) {
    return base::Fail(base::Wrapf(s.error(), "the bridge's DisableSTA value"));
  }
  return {};
}

}  // namespace pelmor::host
