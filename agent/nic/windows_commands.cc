/*
 * Builds command lines as text and argument vectors, and parses the one help output that tells
 * which bridge commands exist. Nothing here starts a process. Names and values become PowerShell
 * literals first, then are set into a cmdlet line that travels as a single argument after
 * -Command. The cmdlet lines carry -EA Stop, so that a cmdlet error ends the command as a failure
 * instead of passing as mere output.
 */
#include "agent/nic/windows_commands.h"

#include <fmt/format.h>

#include "base/strings.h"

namespace pelmor::nic {

namespace {

// The UTF-8 forms of U+2018 to U+201B: E2 80 98 to E2 80 9B.
size_t typographicQuoteAt(std::string_view text, size_t i) {
  // The bound keeps all three bytes inside the text, so a sequence cut short at the end is copied
  // byte by byte. The casts matter where char is signed: 0xE2 would otherwise compare as a
  // negative number.
  if (i + 2 < text.size() && static_cast<unsigned char>(text[i]) == 0xE2 &&
      static_cast<unsigned char>(text[i + 1]) == 0x80) {
    unsigned char last = static_cast<unsigned char>(text[i + 2]);
    if (last >= 0x98 && last <= 0x9B) return 3;
  }
  return 0;
}

}  // namespace

std::string psQuote(std::string_view text) {
  std::string out = "'";
  for (size_t i = 0; i < text.size();) {
    if (text[i] == '\'') {
      out += "''";
      ++i;
    } else if (size_t n = typographicQuoteAt(text, i); n != 0) {
      // The whole three-byte character is repeated, not its bytes one by one: E2 80 99 becomes E2
      // 80 99 E2 80 99, which PowerShell reads as one literal quote.
      out.append(text.substr(i, n));
      out.append(text.substr(i, n));
      i += n;
    } else {
      out += text[i++];
    }
  }
  return out + "'";
}

std::vector<std::string> powershellArgv(const std::string& command) {
  return {"powershell.exe", "-NoProfile", "-NonInteractive", "-Command", command};
}

std::vector<std::string> netshArgv(std::vector<std::string> args) {
  args.insert(args.begin(), "netsh");
  return args;
}

// The @( ) and -join give one line whatever the number of values: two values 1 and 2 print as
// "1,2", and no matching property prints an empty line.
std::string readSettingCommand(const std::string& name, const std::string& keyword) {
  return fmt::format(
      "@(Get-NetAdapterAdvancedProperty -Name {} -AllProperties -EA Stop | Where-Object "
      "RegistryKeyword -eq '{}').RegistryValue -join ','",
      psQuote(name), keyword);
}

std::string settingOffCommand(const std::string& name, const std::string& keyword) {
  return fmt::format(
      "Set-NetAdapterAdvancedProperty -Name {} -RegistryKeyword '{}' -RegistryValue 0 -EA Stop",
      psQuote(name), keyword);
}

std::string setSettingCommand(const std::string& name, const std::string& keyword,
                              const std::string& value) {
  // The value comes back from bridge.json, so it is quoted as a name is.
  return fmt::format(
      "Set-NetAdapterAdvancedProperty -Name {} -RegistryKeyword '{}' -RegistryValue {} -EA Stop",
      psQuote(name), keyword, psQuote(value));
}

std::string renameCommand(const std::string& name, const std::string& new_name) {
  return fmt::format("Rename-NetAdapter -Name {} -NewName {} -EA Stop", psQuote(name),
                     psQuote(new_name));
}

std::string pinMACCommand(const std::string& name, const std::string& mac) {
  return fmt::format(
      "Set-NetAdapterAdvancedProperty -Name {} -RegistryKeyword NetworkAddress -RegistryValue {} "
      "-EA Stop",
      psQuote(name), psQuote(mac));
}

std::string deviceInstanceCommand(const std::string& name) {
  return fmt::format("(Get-NetAdapter -Name {} -EA Stop).PnPDeviceID", psQuote(name));
}

std::set<std::string> netshBridgeCommands(std::string_view output) {
  std::set<std::string> words;
  for (const std::string& line : base::Split(output, "\n")) {
    std::vector<std::string> fields = base::Fields(line);
    // A line such as "create - Makes a bridge." yields "create"; headings and wrapped description
    // lines have no lone dash in second place and are passed over.
    if (fields.size() >= 2 && fields[1] == "-") words.insert(fields[0]);
  }
  return words;
}

bool lacks(const std::set<std::string>& commands, std::string_view word) {
  // "show" serves as proof that a real command list was read: {"show", "add"} lacks "create",
  // while {} does not.
  return commands.contains("show") && !commands.contains(std::string(word));
}

}  // namespace pelmor::nic
