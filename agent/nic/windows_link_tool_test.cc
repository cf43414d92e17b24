/*
 * Runs the Windows link tool against scripted command replies, so that command lines and error
 * texts are checked without touching a real adapter. Quoting and command builders are compared as
 * plain strings first, then the reading of netsh's help, then the tool's own methods. A scripted
 * test lists its expected commands in the order the calls will cause them, makes the calls, and
 * ends by asking the runner to verify the script. The last test drives Bridges over the tool, with
 * a fake network table that the scripted bridge creation changes midway.
 */
#include "agent/nic/windows_link_tool.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "agent/nic/bridge.h"
#include "agent/nic/windows_commands.h"
#include "base/duration.h"
#include "testing/fake_clock.h"
#include "testing/nic/fake_network.h"
#include "testing/scripted_runner.h"

namespace pelmor::nic {
namespace {

using ::testing::ElementsAre;
using testing::ScriptedRunner;

// Stands in for the Network Connections folder: the process is not in session zero, and a verb
// fails. A test using it can therefore only succeed through the scripted commands.
class NoShell final : public WindowsShell {
 public:
  bool SessionZero() override { return false; }
  base::Status InvokeVerb(const std::string&, const std::vector<std::string>&) override {
    return base::Fail(base::Error("no folder here"));
  }
};

base::Context bg() { return base::Context::Background(); }

TEST(PsQuote, EveryQuotePowerShellEndsAStringAtIsDoubled) {
  struct Case {
    std::string in, want;
  };
  // PowerShell takes U+2018, U+2019, U+201A and U+201B for a single quote as well as the ASCII
  // one, so an undoubled one would end the literal and leave the rest to run as code. In the last
  // case the result opens with three quotes, the opening one and the doubled one, and the text up
  // to # stays inside the literal.
  std::vector<Case> cases{
      {"Ethernet 2", "'Ethernet 2'"},
      {"Bob's NIC", "'Bob''s NIC'"},
      {"Bob\u2019s NIC", "'Bob\u2019\u2019s NIC'"},
      {"\u2018a\u2019b\u201ac\u201b", "'\u2018\u2018a\u2019\u2019b\u201a\u201ac\u201b\u201b'"},
      // Neighbours of the four keep their bytes: U+2017, U+201C.
      {"x\u2017y\u201cz", "'x\u2017y\u201cz'"},
      {"Ethernet \u00fc\u00e9", "'Ethernet \u00fc\u00e9'"},
      {"", "''"},
      {"'; Remove-Item C:\\ #", "'''; Remove-Item C:\\ #'"},
  };
  for (const Case& c : cases) EXPECT_EQ(psQuote(c.in), c.want) << c.in;
}

TEST(Commands, TheCmdletsAsTheyRun) {
  // The @(...) and -join turn what was found into one line of text, and a property the adapter
  // does not have gives an empty line instead of an error. -EA Stop makes an adapter that cannot
  // be found fail the command.
  EXPECT_EQ(readSettingCommand("Bob\u2019s", kChecksumKeyword),
            "@(Get-NetAdapterAdvancedProperty -Name 'Bob\u2019\u2019s' -AllProperties -EA Stop "
            "| Where-Object RegistryKeyword -eq '*IPChecksumOffloadIPv4').RegistryValue -join ','");
  EXPECT_EQ(settingOffCommand("Ethernet", kRsc4Keyword),
            "Set-NetAdapterAdvancedProperty -Name 'Ethernet' -RegistryKeyword '*RscIPv4' "
            "-RegistryValue 0 -EA Stop");
  // A value read back from bridge.json is quoted too.
  EXPECT_EQ(setSettingCommand("Ethernet", kChecksumKeyword, "3' ; evil \u2019"),
            "Set-NetAdapterAdvancedProperty -Name 'Ethernet' -RegistryKeyword "
            "'*IPChecksumOffloadIPv4' -RegistryValue '3'' ; evil \u2019\u2019' -EA Stop");
  EXPECT_EQ(renameCommand("Ethernet 3", kTapName),
            "Rename-NetAdapter -Name 'Ethernet 3' -NewName 'Pelmor guest link' -EA Stop");
  // The address goes in as twelve hex digits without separators, the form the NetworkAddress
  // keyword takes.
  EXPECT_EQ(pinMACCommand(kBridgeName, "001122334455"),
            "Set-NetAdapterAdvancedProperty -Name 'Pelmor bridge' -RegistryKeyword NetworkAddress "
            "-RegistryValue '001122334455' -EA Stop");
  EXPECT_EQ(deviceInstanceCommand(kTapName),
            "(Get-NetAdapter -Name 'Pelmor guest link' -EA Stop).PnPDeviceID");
}

TEST(Probe, CommandWordsAndWhatTheyLack) {
  // A line names a command only when its first word is followed by blanks, a dash and another
  // blank. "dump-" fails because the dash touches the word, "uninstall" because text touches the
  // dash, and the heading lines because they have no dash.
  const std::string old_windows =
      "\nThe following commands are available:\n\nCommands in this context:\n"
      "?              - Displays a list of commands.\n"
      "set            - Sets configuration information.\n"
      "show           - Displays information.\n"
      "dump-          joined to its word\n"
      "uninstall      -Shows nothing\n";
  std::set<std::string> words = netshBridgeCommands(old_windows);
  EXPECT_THAT(words, ElementsAre("?", "set", "show"));
  // A word is lacking when the help was read and does not list it.
  for (std::string w : {"create", "add", "remove", "destroy"}) EXPECT_TRUE(lacks(words, w)) << w;
  EXPECT_FALSE(lacks(netshBridgeCommands("show - x\ncreate - y\n"), "create"));
  // An empty set means the help could not be read, which must not count as proof that a command is
  // missing.
  EXPECT_FALSE(lacks({}, "create"));
}

// Answers `netsh bridge ?` only when the context ends, as a hung netsh would.
class HungProbe final : public base::CommandRunner {
 public:
  int calls = 0;
  base::RunResult Run(const base::Context& ctx, std::vector<std::string>,
                      base::RunOptions) override {
    ++calls;
    ctx.Wait();
    // The output names "show" but not "create". If it were parsed in spite of the failed status,
    // "create" would look lacking, so the test below also proves that a failed run's output is
    // dropped.
    base::RunResult r;
    r.output = "show - Displays information.\n";  // partial output of the killed probe
    r.status = base::Fail(ctx.Err().error());
    return r;
  }
};

TEST(Probe, ATimeOutReadsAsTheEmptySetAndRunsOnce) {
  HungProbe runner;
  NoShell shell;
  // The 50 ms bound replaces the long one, whose value is checked at the end of the test.
  WindowsLinkTool tool(runner, shell, std::chrono::milliseconds(50));
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(tool.Lacks("create"));
  EXPECT_FALSE(tool.Lacks("add"));
  // Well under the 30 s of kProbeBound, so it was the bound given to the constructor that ended
  // the wait.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // The second question is answered from the first probe's result, even though that result is the
  // empty set. Otherwise a hung netsh would cost the full bound at each question.
  EXPECT_EQ(runner.calls, 1);
  EXPECT_EQ(base::FormatDuration(kProbeBound), "30s");
}

TEST(WindowsLinkTool, NetshBridgeCommandsAndTheirTexts) {
  ScriptedRunner runner;
  NoShell shell;
  // Blank lines and the "Error: " prefix are stripped from netsh's text before it goes into the
  // message.
  runner.Expect({"netsh", "bridge", "create", "{m}", "{t}"})
      .Output("\n\nError: The bridge could not be created.\n")
      .ExitCode(1);
  // With no output to quote, the message falls back to the exit status.
  runner.Expect({"netsh", "bridge", "add", "Ethernet 2", "to", "{b}"}).ExitCode(1);
  runner.Expect({"netsh", "bridge", "remove", "Ethernet", "from", "{b}"})
      .Output("Element not found.\n")
      .ExitCode(1);
  runner.Expect({"netsh", "bridge", "destroy", "{b}"});
  WindowsLinkTool tool(runner, shell);
  EXPECT_EQ(base::MessageOf(tool.CreateBridge(bg(), "{m}", "{t}")),
            "netsh bridge create: The bridge could not be created.");
  EXPECT_EQ(base::MessageOf(tool.AddToBridge(bg(), "Ethernet 2", "{b}")),
            "netsh bridge add Ethernet 2: exit status 1");
  EXPECT_EQ(base::MessageOf(tool.RemoveFromBridge(bg(), "Ethernet", "{b}")),
            "netsh bridge remove Ethernet: Element not found.");
  EXPECT_TRUE(tool.DestroyBridge(bg(), "{b}"));
  EXPECT_TRUE(runner.Verify()) << base::MessageOf(runner.Verify());
}

TEST(WindowsLinkTool, HostLinkCommands) {
  ScriptedRunner runner;
  NoShell shell;
  runner.Expect({"netsh", "interface", "set", "interface", "name=Pelmor bridge", "admin=enabled"});
  // Coexistence comes before the address because an interface that uses DHCP does not otherwise
  // keep a static address beside its lease.
  runner.Expect({"netsh", "interface", "ipv4", "set", "interface", "interface=Pelmor bridge",
                 "dhcpstaticipcoexistence=enabled"});
  // The /24 becomes the mask 255.255.255.0. The active store keeps the address only until the next
  // restart, and skipassource stops Windows from picking it as the source of outgoing traffic by
  // itself.
  runner.Expect({"netsh", "interface", "ipv4", "add", "address", "name=Pelmor bridge",
                 "address=10.0.0.1", "mask=255.255.255.0", "store=active", "skipassource=true"});
  // When coexistence is refused, AddAddr stops there: no "add address" for Ethernet is scripted.
  runner
      .Expect({"netsh", "interface", "ipv4", "set", "interface", "interface=Ethernet",
               "dhcpstaticipcoexistence=enabled"})
      .Output("The parameter is incorrect.\n")
      .ExitCode(1);
  runner.Expect({"netsh", "interface", "ipv4", "add", "route", "prefix=10.0.0.9/32",
                 "interface=Pelmor guest link", "nexthop=0.0.0.0", "store=active"});
  WindowsLinkTool tool(runner, shell);
  EXPECT_TRUE(tool.LinkUp(bg(), kBridgeName));
  EXPECT_TRUE(tool.AddAddr(bg(), {"10.0.0.1/24", kBridgeName}));
  EXPECT_EQ(base::MessageOf(tool.AddAddr(bg(), {"10.0.0.1/24", "Ethernet"})),
            "dhcpstaticipcoexistence on Ethernet: The parameter is incorrect.");
  // The prefix is parsed before anything runs, so a missing /length leaves the interface
  // untouched.
  EXPECT_EQ(base::MessageOf(tool.AddAddr(bg(), {"10.0.0.1", "Ethernet"})),
            R"(netip.ParsePrefix("10.0.0.1"): no '/')");
  EXPECT_TRUE(tool.AddRoute(bg(), {"10.0.0.9", kTapName, "10.0.0.1"}));
  // Neither CreateTap nor JoinBridge has a command in the script: both answer from the tool itself
  // with the reason why the step belongs to the install.
  EXPECT_EQ(
      base::MessageOf(tool.CreateTap(bg(), "Free name")),
      R"(no adapter named "Free name": the TAP adapter comes with the tap-windows6 driver, at install)");
  EXPECT_EQ(base::MessageOf(tool.JoinBridge(bg(), kTapName, kBridgeName)),
            "Pelmor guest link is not a member of Pelmor bridge: the bridge is built with its TAP "
            "at install and carries it only after a restart");
  EXPECT_TRUE(runner.Verify()) << base::MessageOf(runner.Verify());
}

TEST(WindowsLinkTool, RemovingTheTapDevice) {
  ScriptedRunner runner;
  NoShell shell;
  // Removal takes two steps, finding the device's instance id and handing it to pnputil. The line
  // end must be trimmed, or pnputil would get an id that matches no device.
  runner.Expect(powershellArgv(deviceInstanceCommand(kTapName))).Output("ROOT\\NET\\0001\r\n");
  runner.Expect({"pnputil", "/remove-device", "ROOT\\NET\\0001"})
      .Output("Failed to remove device.\n")
      .ExitCode(5);
  // A query that succeeds with a blank id stops the removal before pnputil. No command failed, so
  // the message has "<nil>" where the error text would stand.
  runner.Expect(powershellArgv(deviceInstanceCommand(kTapName))).Output("\r\n");
  runner.Expect(powershellArgv(deviceInstanceCommand(kTapName)))
      .Output("Get-NetAdapter : No MSFT_NetAdapter objects found\n")
      .ExitCode(1);
  WindowsLinkTool tool(runner, shell);
  EXPECT_EQ(base::MessageOf(tool.RemoveDevice(bg(), kTapName)),
            "pnputil /remove-device ROOT\\NET\\0001: Failed to remove device.");
  EXPECT_EQ(base::MessageOf(tool.RemoveDevice(bg(), kTapName)),
            "finding Pelmor guest link's device instance: <nil>");
  EXPECT_EQ(base::MessageOf(tool.RemoveDevice(bg(), kTapName)),
            "finding Pelmor guest link's device instance: Get-NetAdapter : No MSFT_NetAdapter "
            "objects found");
}

// The logic over the Windows tool: a member named with a typographic quote reaches PowerShell
// doubled, and the put-back of its recorded values is quoted the same way.
TEST(WindowsLinkTool, ABridgeOverAnAdapterNamedWithAQuote) {
  ScriptedRunner runner;
  NoShell shell;
  testing::FakeNetwork table;
  const std::string member = "Bob\u2019s Ethernet";
  table.Add({.name = member, .up = true, .ip_bound = true, .guid = "{m}", .mac = "0a0b0c0d0e0f"});
  table.Add({.name = kTapName, .ip_bound = true, .guid = "{t}", .tap = true}, false);
  // The help lists "create" and "add", so the build can go through netsh and does not need the
  // shell, which would fail here.
  runner.Expect({"netsh", "bridge", "?"}).Output("show - x\ncreate - y\nadd - z\n");
  // The old value has to be read before the off command overwrites it. "3\r\n" is recorded as "3".
  runner.Expect(powershellArgv(readSettingCommand(member, kChecksumKeyword))).Output("3\r\n");
  // Both RSC reads come back empty, so these settings are recorded as "" and no off command
  // follows for them.
  runner.Expect(powershellArgv(readSettingCommand(member, kRsc4Keyword)));
  runner.Expect(powershellArgv(readSettingCommand(member, kRsc6Keyword)));
  runner.Expect(powershellArgv(settingOffCommand(member, kChecksumKeyword)));
  // The bridge enters the table while netsh is being answered, so the steps after it can find it
  // under the name Windows gave it.
  runner.Expect({"netsh", "bridge", "create", "{m}", "{t}"}).Reply([&](const auto&) {
    table.AddBridge("Network Bridge", {member, kTapName});
    return base::RunResult{};
  });
  // The bridge gets the member's own MAC address. This runs before the rename and so still uses
  // the name "Network Bridge".
  runner.Expect(powershellArgv(pinMACCommand("Network Bridge", "0a0b0c0d0e0f")));
  runner.Expect(powershellArgv(renameCommand("Network Bridge", kBridgeName)));
  // Belongs to the putBack call further down, not to the build.
  runner.Expect(powershellArgv(setSettingCommand(member, kChecksumKeyword, "3")));
  WindowsLinkTool tool(runner, shell);
  testing::FakeClock clock;
  Inventory inventory(table);
  Bridges bridges(inventory, tool, clock);
  OffloadResult r = bridges.BuildBridge(bg(), member);
  ASSERT_TRUE(r.status) << base::MessageOf(r.status);
  EXPECT_EQ(r.record, (Offload{"{m}", kChecksumKeyword, "3", "", ""}));
  EXPECT_TRUE(bridges.putBack(bg(), member, r.record));
  EXPECT_TRUE(runner.Verify()) << base::MessageOf(runner.Verify());
  // Index 1 is the first read, after the probe, and index 4 its script text. It is spelled out
  // because the expectations above use the same builders as the tool and would agree with it even
  // if the quoting were wrong.
  EXPECT_EQ(runner.Commands()[1][4],
            "@(Get-NetAdapterAdvancedProperty -Name 'Bob\u2019\u2019s Ethernet' -AllProperties "
            "-EA Stop | Where-Object RegistryKeyword -eq '*IPChecksumOffloadIPv4').RegistryValue "
            "-join ','");
}

}  // namespace
}  // namespace pelmor::nic
