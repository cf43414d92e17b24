/*
 * Turns paths, addresses and registry text into argument lists, scripts and documents by string
 * work alone; running or storing them is left to the callers. Adding and removing go in pairs that
 * share a name or a comparison, so the uninstall finds what the install made: the firewall rule
 * and the update task by their constants, the PATH element by samePathElement. Text placed inside
 * another language is quoted or escaped for it first, as with PowerShell paths and the XML task.
 */
#include "agent/host/install/windows_install.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "agent/nic/windows_commands.h"
#include "agent/platform/service_registry.h"
#include "agent/platform/transient.h"
#include "base/http/response.h"
#include "base/strings.h"
#include "base/utf8.h"

namespace pelmor::host {
namespace {

// Works byte by byte, so in the default C locale only A to Z change and other letters of a UTF-8
// path must match exactly. The unsigned parameter matters: tolower is undefined for the negative
// values a plain char can hold.
std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// "C:\Tools\\" becomes "C:\Tools", and a text of backslashes alone becomes empty.
std::string_view withoutTrailingBackslashes(std::string_view s) {
  while (s.ends_with('\\')) s.remove_suffix(1);
  return s;
}

// "C:\Pelmor\Bin\" and "c:\pelmor\bin" are the same element. Variables such as %SystemRoot% are
// not expanded before comparing.
bool samePathElement(std::string_view element, std::string_view folder) {
  return lower(withoutTrailingBackslashes(element)) == lower(withoutTrailingBackslashes(folder));
}

// The program's path as a command line names it: quoted when it needs quoting.
std::string commandPath(const std::string& path) {
  return platform::internal::windowsCommandLine({path});
}

}  // namespace

// Accounts are given as SIDs because their names differ between Windows languages: S-1-5-18 is the
// system, S-1-5-32-544 the administrators. Inherited rights are dropped, and (OI)(CI) passes full
// access on to files and folders below.
Argv icaclsRestrictArgv(const std::string& prefix) {
  return {"icacls",
          prefix,
          "/inheritance:r",
          "/grant:r",
          "*S-1-5-18:(OI)(CI)F",
          "*S-1-5-32-544:(OI)(CI)F",
          "/Q"};
}

// The pattern covers what is inside the folder and leaves out the folder itself. Resetting that
// too would bring back its inherited rights and undo icaclsRestrictArgv.
Argv icaclsResetArgv(const std::string& prefix) {
  return {"icacls", prefix + "\\*", "/reset", "/T", "/Q"};
}

// S-1-5-32-545 is the Users group. Without ":r" the grant is added to the rights already there.
Argv icaclsUsersArgv(const std::string& folder) {
  return {"icacls", folder, "/grant", "*S-1-5-32-545:(OI)(CI)RX", "/Q"};
}

// netsh deletes every rule of this name, and adding a rule does not replace one of the same name,
// so a changed rule has to be deleted before it is added again.
Argv firewallDeleteArgv() {
  return nic::netshArgv(
      {"advfirewall", "firewall", "delete", "rule", std::string("name=") + kFirewallRule});
}

Argv firewallAddArgv(const std::string& agent, const std::string& local_ip,
                     const std::string& remote_ip) {
  std::vector<std::string> args = {"advfirewall",
                                   "firewall",
                                   "add",
                                   "rule",
                                   std::string("name=") + kFirewallRule,
                                   "dir=in",
                                   "action=allow",
                                   "program=" + agent,
                                   "protocol=TCP",
                                   std::string("localport=") + kStorePort,
                                   "profile=any"};
  // A rule without an address part matches every address on that side, so an empty argument widens
  // the rule.
  if (!local_ip.empty()) args.push_back("localip=" + local_ip);
  if (!remote_ip.empty()) args.push_back("remoteip=" + remote_ip);
  return nic::netshArgv(std::move(args));
}

// Creating and deleting use the same task name, which is how the uninstall finds the task.
Argv schtasksCreateArgv(const std::string& xml_file) {
  return platform::internal::schtasksCreateArgv(kUpdateTaskName, xml_file);
}

Argv schtasksDeleteArgv() { return platform::internal::schtasksDeleteArgv(kUpdateTaskName); }

std::string utf16leWithBOM(std::string_view utf8) {
  std::string out = "\xFF\xFE";
  // Little-endian: the low byte goes first, matching the FF FE mark above.
  auto unit = [&out](uint16_t u) {
    out += static_cast<char>(u & 0xFF);
    out += static_cast<char>(u >> 8);
  };
  while (!utf8.empty()) {
    base::DecodedRune r = base::DecodeRune(utf8);
    utf8.remove_prefix(r.width);
    // Code points beyond 16 bits become a surrogate pair. For U+1F600, v is F600: its upper bits
    // 3D give D83D, and its lower ten bits 200 give DE00.
    if (r.rune >= 0x10000) {
      const char32_t v = r.rune - 0x10000;
      unit(static_cast<uint16_t>(0xD800 + (v >> 10)));
      unit(static_cast<uint16_t>(0xDC00 + (v & 0x3FF)));
    } else {
      unit(static_cast<uint16_t>(r.rune));
    }
  }
  return out;
}

std::string updateTaskXML(const std::string& script) {
  // The XML declares UTF-16, so the text must leave through utf16leWithBOM. The script path is
  // escaped because a Windows file name may hold "&", and it stands in quotes so that blanks do
  // not split it. The task runs daily from 03:00 with up to three hours of random delay, and also
  // five minutes after a start.
  const std::string text = fmt::format(
      R"(<?xml version="1.0" encoding="UTF-16"?>
<Task version="1.2" xmlns="http://schemas.microsoft.com/windows/2004/02/mit/task">
  <RegistrationInfo>
    <Description>Keeps Pelmor up to date from its release channel</Description>
  </RegistrationInfo>
  <Triggers>
    <CalendarTrigger>
      <StartBoundary>2026-01-01T03:00:00</StartBoundary>
      <RandomDelay>PT3H</RandomDelay>
      <ScheduleByDay>
        <DaysInterval>1</DaysInterval>
      </ScheduleByDay>
    </CalendarTrigger>
    <BootTrigger>
      <Delay>PT5M</Delay>
    </BootTrigger>
  </Triggers>
  <Principals>
    <Principal id="System">
      <UserId>S-1-5-18</UserId>
      <RunLevel>HighestAvailable</RunLevel>
    </Principal>
  </Principals>
  <Settings>
    <MultipleInstancesPolicy>IgnoreNew</MultipleInstancesPolicy>
    <DisallowStartIfOnBatteries>false</DisallowStartIfOnBatteries>
    <StopIfGoingOnBatteries>false</StopIfGoingOnBatteries>
    <StartWhenAvailable>true</StartWhenAvailable>
    <ExecutionTimeLimit>PT1H</ExecutionTimeLimit>
    <Priority>5</Priority>
  </Settings>
  <Actions Context="System">
    <Exec>
      <Command>powershell.exe</Command>
      <Arguments>-NoProfile -NonInteractive -ExecutionPolicy Bypass -File "{}"</Arguments>
    </Exec>
  </Actions>
</Task>
)",
      http::HtmlEscape(script));
  return utf16leWithBOM(text);
}

std::vector<RegistryValue> installedAppsValues(const std::string& agent,
                                               const std::string& data_folder,
                                               const std::string& release, const std::string& day) {
  // Windows runs this text as a command line, so a path with blanks must be quoted here, while
  // DisplayIcon takes the plain path.
  const std::string uninstall = commandPath(agent) + " uninstall";
  return {{"DisplayName", std::string("Pelmor")},
          {"Publisher", std::string("Pelmor")},
          {"DisplayVersion", release},
          {"DisplayIcon", agent},
          {"InstallLocation", data_folder},
          {"UninstallString", uninstall},
          {"QuietUninstallString", uninstall + " -yes"},
          {"InstallDate", day},
          {"HelpLink", std::string("https://pelmor.org/help")},
          {"URLInfoAbout", std::string("https://pelmor.org")},
          {"NoModify", uint32_t{1}},
          {"NoRepair", uint32_t{1}}};
}

uint32_t estimatedSizeKiB(uint64_t bytes) {
  // Rounds down: 1536 bytes give 1 and 1023 give 0. The limit is reached just below 4 TiB, where a
  // plain cast would wrap round to a small number.
  const uint64_t kib = bytes / 1024;
  return kib > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(kib);
}

std::optional<std::string> pathWith(std::string_view path, std::string_view folder) {
  // Looked for before anything is changed, so a repeated install gets nullopt and has nothing to
  // write. Otherwise "C:\Windows;;" with "C:\p\bin" gives "C:\Windows;C:\p\bin".
  for (const std::string& element : base::Split(path, ";")) {
    if (samePathElement(element, folder)) return std::nullopt;
  }
  while (path.ends_with(';')) path.remove_suffix(1);
  return std::string(path) + ";" + std::string(folder);
}

std::optional<std::string> pathWithout(std::string_view path, std::string_view folder) {
  std::vector<std::string> kept;
  // Tells "nothing matched" from "nothing is left": when the folder was the only element, the
  // result is an empty text, not nullopt.
  bool dropped = false;
  for (const std::string& element : base::Split(path, ";")) {
    if (samePathElement(element, folder)) {
      dropped = true;
    } else {
      kept.push_back(element);
    }
  }
  if (!dropped) return std::nullopt;
  return base::Join(kept, ";");
}

// Each path is quoted for PowerShell and passed as a literal, so brackets in a name are not taken
// as wildcards. `paths` must not be empty, because the loop would then have no list and the script
// would not parse. A process that has already ended makes the wait return at once, and the pause
// comes only after an attempt that left the path in place. The doubled braces are fmt's way to
// write single ones.
std::string afterExitScript(uint32_t pid, const std::vector<std::string>& paths) {
  std::vector<std::string> quoted;
  for (const std::string& p : paths) quoted.push_back(nic::psQuote(p));
  return fmt::format(
      "Wait-Process -Id {} -ErrorAction SilentlyContinue; foreach ($p in {}) {{ for ($i = 0; $i "
      "-lt 30 -and (Test-Path -LiteralPath $p); $i++) {{ Remove-Item -LiteralPath $p -Recurse "
      "-Force -ErrorAction SilentlyContinue; if (Test-Path -LiteralPath $p) {{ Start-Sleep "
      "-Seconds 1 }} }} }}",
      pid, base::Join(quoted, ","));
}

Argv afterExitArgv(uint32_t pid, const std::vector<std::string>& paths) {
  return nic::powershellArgv(afterExitScript(pid, paths));
}

// For "C:\Program Files\TAP-Windows\Uninstall.exe" the result is that path in quotes, then /S,
// then _?=C:\Program Files\TAP-Windows. The folder must come last and stay unquoted, since the
// uninstaller takes all the rest of the line as its name.
std::string tapUninstallCommandLine(const std::string& uninstall_string) {
  std::string_view program_view = uninstall_string;
  while (program_view.starts_with('"')) program_view.remove_prefix(1);
  while (program_view.ends_with('"')) program_view.remove_suffix(1);
  const std::string program(program_view);
  const size_t slash = program.find_last_of("\\/");
  // A bare file name has no folder part, so the current folder stands in.
  const std::string folder = slash == std::string::npos ? "." : program.substr(0, slash);
  return commandPath(program) + " /S _?=" + folder;
}

// Prints one published name to a line, such as oem12.inf, the form pnputilDeleteArgv takes.
Argv tapDriverPackagesArgv() {
  return nic::powershellArgv(
      "Get-WindowsDriver -Online | Where-Object { $_.ProviderName -eq 'TAP-Windows Provider V9' "
      "} | ForEach-Object { $_.Driver }");
}

// The last switch also takes the driver off devices that use it, not just out of the driver store.
Argv pnputilDeleteArgv(const std::string& published_name) {
  return {"pnputil", "/delete-driver", published_name, "/uninstall"};
}

Argv scDeleteTapArgv() { return {"sc.exe", "delete", "tap0901"}; }

}  // namespace pelmor::host
