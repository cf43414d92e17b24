// The command lines the Windows link tool runs: netsh, PowerShell's adapter cmdlets and pnputil.
// Plain builders, compiled everywhere, so that their argument vectors and quoting are tested here.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace pelmor::nic {

// A PowerShell single-quoted string. PowerShell ends such a string at ' and also at U+2018 to
// U+201B (the typographic single quotes), so each of the five is doubled; an adapter named
// "Bob’s NIC" cannot break out of its quotes in an elevated shell. Other bytes are kept.
std::string psQuote(std::string_view text);

std::vector<std::string> powershellArgv(const std::string& command);
std::vector<std::string> netshArgv(std::vector<std::string> args);

std::string readSettingCommand(const std::string& name, const std::string& keyword);
std::string settingOffCommand(const std::string& name, const std::string& keyword);
std::string setSettingCommand(const std::string& name, const std::string& keyword,
                              const std::string& value);
std::string renameCommand(const std::string& name, const std::string& new_name);
std::string pinMACCommand(const std::string& name, const std::string& mac);
std::string deviceInstanceCommand(const std::string& name);

// The command words of `netsh bridge ?` output: the first field of each line whose second field
// is exactly "-".
std::set<std::string> netshBridgeCommands(std::string_view output);
// The set has "show" but not `word`; an empty set (no bridge context, a failed probe) lacks
// nothing.
bool lacks(const std::set<std::string>& commands, std::string_view word);

}  // namespace pelmor::nic
