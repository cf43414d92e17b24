// What the install and the uninstall hand to Windows, built as plain values so that they are
// tested on every platform: the command lines of icacls, netsh, schtasks, pnputil, sc.exe and
// PowerShell, the update task's XML document, the Installed-apps values, the machine PATH with and
// without the command's folder, and the after-exit removal.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace pelmor::host {

inline constexpr char kFirewallRule[] = "Pelmor backup store";
inline constexpr char kStorePort[] = "7791";
inline constexpr char kUpdateTaskName[] = "pelmor-update";

using Argv = std::vector<std::string>;

// The data folder locked to the system and the administrators, everything below it inheriting
// that, and a folder opened to all users for reading and running.
Argv icaclsRestrictArgv(const std::string& prefix);
Argv icaclsResetArgv(const std::string& prefix);
Argv icaclsUsersArgv(const std::string& folder);

// The backup store's firewall rule: inbound TCP to the store's port for the agent's program only,
// and, once the private link's addresses are known, only from the guest's system address to the
// host's (empty ones are left out).
Argv firewallDeleteArgv();
Argv firewallAddArgv(const std::string& agent, const std::string& local_ip,
                     const std::string& remote_ip);

Argv schtasksCreateArgv(const std::string& xml_file);
Argv schtasksDeleteArgv();

// The update task's definition for the launcher `script`, as UTF-16LE with a byte-order mark.
std::string updateTaskXML(const std::string& script);
// UTF-8 to UTF-16LE, with the byte-order mark first.
std::string utf16leWithBOM(std::string_view utf8);

// One value of the Installed-apps key: text, or a 32-bit number.
struct RegistryValue {
  std::string name;
  std::variant<std::string, uint32_t> data;
  friend bool operator==(const RegistryValue&, const RegistryValue&) = default;
};
// The entry's values in the order they are set. `day` is YYYYMMDD.
std::vector<RegistryValue> installedAppsValues(const std::string& agent,
                                               const std::string& data_folder,
                                               const std::string& release, const std::string& day);
// The size in KiB, or 4294967295 when that does not fit in 32 bits.
uint32_t estimatedSizeKiB(uint64_t bytes);

// The PATH value with `folder` appended (trailing ";" trimmed first); nullopt when an element,
// trailing backslashes removed, already equals it ignoring case.
std::optional<std::string> pathWith(std::string_view path, std::string_view folder);
// The PATH value without every element equal to `folder` in that way; nullopt when none was.
std::optional<std::string> pathWithout(std::string_view path, std::string_view folder);

// The PowerShell script that waits for process `pid` to end, then removes each path (links and
// junctions themselves, never what they lead to), up to 30 attempts a second apart.
std::string afterExitScript(uint32_t pid, const std::vector<std::string>& paths);
Argv afterExitArgv(uint32_t pid, const std::vector<std::string>& paths);

// The TAP driver's own uninstaller run silently in place.
std::string tapUninstallCommandLine(const std::string& uninstall_string);
Argv tapDriverPackagesArgv();
Argv pnputilDeleteArgv(const std::string& published_name);
Argv scDeleteTapArgv();

}  // namespace pelmor::host
