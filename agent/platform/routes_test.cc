/*
 * Checks the route code without touching the host: a scripted runner stands in for `ip`, supplies
 * exit codes and output, and records the argument lists it was given. The tests go from the two
 * text parsers, through the commands and error messages of each changing or reading operation, to
 * the presence checks, and end with a Routes that has no runner. Most are tables whose rows carry
 * a label, so a failure names its row. Messages are compared in full, which makes any change of
 * wording in routes.cc show up here.
 */
#include "agent/platform/routes.h"

#include <gtest/gtest.h>

#include <functional>

#include "testing/scripted_runner.h"

namespace pelmor::platform {
namespace {

using Argv = std::vector<std::string>;
base::Context bg() { return base::Context::Background(); }

// The address is in lower case here, while one presence row below prints it in upper case, so the
// comparison has to ignore case.
const NodeRoute kNode{"10.77.3.2", "wit0", "10.77.3.1", "52:54:00:6b:86:cc"};
// The gateway is the guest address of kNode, so the service address is reached through the guest.
const VIPRoute kVIP{"192.168.1.50", "10.77.3.2", "wit0", "10.77.3.1"};

TEST(LinkMACFrom, WordAfterLinkEther) {
  EXPECT_EQ(internal::linkMACFrom("3: v0@v1: <UP> mtu 1500\n    link/ether ba:14:bb:18:16:4a brd "
                                  "ff:ff:ff:ff:ff:ff"),
            "ba:14:bb:18:16:4a");
  // Loopback prints an address too, but after "link/loopback", so it must not be picked up.
  EXPECT_EQ(
      internal::linkMACFrom("1: lo: <LOOPBACK> mtu 65536\n    link/loopback 00:00:00:00:00:00"),
      "");
  // The key is the last word, with nothing after it to return.
  EXPECT_EQ(internal::linkMACFrom("link/ether"), "");
  EXPECT_EQ(internal::linkMACFrom(""), "");
}

TEST(RouteAbsent, GoneAlreadyTexts) {
  EXPECT_TRUE(internal::routeAbsent("RTNETLINK answers: No such process"));
  // Upper case on purpose of the match: the text is folded before it is searched.
  EXPECT_TRUE(internal::routeAbsent("Error: NO SUCH FILE OR DIRECTORY"));
  // A missing device is not a missing route, so ClearVIPRoute has to report it.
  EXPECT_FALSE(internal::routeAbsent("Cannot find device \"wit0\""));
  EXPECT_FALSE(internal::routeAbsent(""));
}

// Each operation against a scripted ip: what it runs and what it answers.
TEST(Routes, CommandsAndMessages) {
  // One row: `script` sets the runner's answers, `op` makes the call, and the last two fields hold
  // the exact message and the commands in the order they must have run.
  struct Case {
    std::string label;
    std::function<void(testing::ScriptedRunner&)> script;
    std::function<base::Status(const Routes&)> op;
    std::string want_error;  // "" for success
    std::vector<Argv> want_commands;
  };
  const Argv neigh{"ip",  "neigh", "replace", "10.77.3.2", "lladdr", "52:54:00:6b:86:cc",
                   "dev", "wit0",  "nud",     "permanent"};
  const Argv route{"ip", "route", "replace", "10.77.3.2/32", "dev", "wit0", "src", "10.77.3.1"};
  const Argv vip{"ip",  "route", "replace", "192.168.1.50/32", "via", "10.77.3.2",
                 "dev", "wit0",  "src",     "10.77.3.1"};
  const Argv del{"ip", "route", "del", "192.168.1.50/32", "dev", "wit0"};
  const Argv show{"ip", "link", "show", "wit0"};
  // The inner lambda holds its own copy of the route, because the argument is gone by the time the
  // table loop calls it.
  auto node = [](NodeRoute r) { return [r](const Routes& x) { return x.SetNodeRoute(bg(), r); }; };
  // Turns LinkMAC's Result into a Status so that it fits `op`. The address itself is checked in
  // here, and only on success; failures pass on to the message comparison.
  auto mac = [](const Routes& x) -> base::Status {
    auto m = x.LinkMAC(bg(), "wit0");
    if (!m) return base::Fail(m.error());
    EXPECT_EQ(*m, "52:54:00:aa:bb:cc");
    return {};
  };
  // The script lambdas refer to the argument lists above by reference, which holds because the
  // loop runs them within this same function.
  const std::vector<Case> cases = {
      {"node route: neighbour entry, then route",
       [&](auto& r) {
         r.Expect(neigh);
         r.Expect(route);
       },
       node(kNode),
       "",
       {neigh, route}},
      {"node route: a failed neighbour entry stops there",
       [&](auto& r) { r.Expect(neigh).ExitCode(2).Output("Cannot find device \"wit0\"\n"); },
       node(kNode),
       "platform: ip neigh replace 10.77.3.2 lladdr 52:54:00:6b:86:cc dev wit0 nud permanent: "
       "exit status 2: Cannot find device \"wit0\"",
       {neigh}},
      {"node route: a failed route names its arguments",
       [&](auto& r) {
         // The neighbour step succeeds so that the run reaches the route step; the message must
         // then name the route's arguments and not the neighbour's.
         r.Expect(neigh);
         r.Expect(route).ExitCode(2).Output("Error: Invalid prefsrc address.\n");
       },
       node(kNode),
       "platform: ip route replace 10.77.3.2/32 dev wit0 src 10.77.3.1: exit status 2: Error: "
       "Invalid prefsrc address.",
       {neigh, route}},
      {"node route: incomplete runs nothing",
       [](auto&) {},
       node(NodeRoute{"10.77.3.2", "wit0", "", ""}),
       "platform: node route spec incomplete ({GuestIP:10.77.3.2 Dev:wit0 Src: LLAddr:})",
       {}},
      {"VIP route",
       [&](auto& r) { r.Expect(vip); },
       [](const Routes& x) { return x.SetVIPRoute(bg(), kVIP); },
       "",
       {vip}},
      {"VIP route: failure names the address",
       [&](auto& r) { r.Expect(vip).ExitCode(2).Output("Error: Nexthop has invalid gateway.\n"); },
       [](const Routes& x) { return x.SetVIPRoute(bg(), kVIP); },
       "platform: ip route replace 192.168.1.50: exit status 2: Error: Nexthop has invalid "
       "gateway.",
       {vip}},
      {"VIP route: incomplete runs nothing",
       [](auto&) {},
       [](const Routes& x) {
         // One filled field is not enough: the completeness check comes before the first command,
         // so no command is expected and the message shows the blanks.
         return x.SetVIPRoute(bg(), VIPRoute{"192.168.1.50", "", "", ""});
       },
       "platform: VIP route spec incomplete ({Addr:192.168.1.50 Via: Dev: Src:})",
       {}},
      {"clear: a route that is gone already is fine",
       [&](auto& r) { r.Expect(del).ExitCode(2).Output("RTNETLINK answers: No such process\n"); },
       [](const Routes& x) { return x.ClearVIPRoute(bg(), "192.168.1.50", "wit0"); },
       "",
       {del}},
      {"clear: another failure",
       [&](auto& r) { r.Expect(del).ExitCode(1).Output("Cannot find device \"wit0\"\n"); },
       [](const Routes& x) { return x.ClearVIPRoute(bg(), "192.168.1.50", "wit0"); },
       "platform: ip route del 192.168.1.50: exit status 1: Cannot find device \"wit0\"",
       {del}},
      {"link MAC",
       [&](auto& r) {
         // The address sits on the second line; splitting into fields ignores the line break and
         // the indent.
         r.Expect(show).Output(
             "5: wit0: <BROADCAST> mtu 1500\n    link/ether 52:54:00:aa:bb:cc brd "
             "ff:ff:ff:ff:ff:ff\n");
       },
       mac,
       "",
       {show}},
      {"link MAC: failed run",
       [&](auto& r) { r.Expect(show).ExitCode(1).Output("Device \"wit0\" does not exist.\n"); },
       mac,
       "platform: ip link show wit0: exit status 1: Device \"wit0\" does not exist.",
       {show}},
      {"link MAC: no address",
       [&](auto& r) { r.Expect(show).Output("5: wit0: <POINTOPOINT>\n    link/none \n"); },
       mac,
       "platform: no link address on wit0 (\"5: wit0: <POINTOPOINT>\\n    link/none\")",
       {show}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A new runner for each row, so recorded commands do not carry over from the row before.
    testing::ScriptedRunner runner;
    c.script(runner);
    base::Status got = c.op(Routes(runner));
    EXPECT_EQ(base::MessageOf(got), c.want_error);
    // Rows whose command exited with an error must also keep the exit error in the chain, not just
    // its text. Incomplete routes and a missing link address never had a failed run, so they are
    // left out.
    if (c.want_error.find("exit status") != std::string::npos) {
      EXPECT_TRUE(got.error().Is(base::kErrExit));
    }
    // Compares the whole list, so an extra command, a missing one or a changed order fails the
    // row, including the rows that must run nothing.
    EXPECT_EQ(runner.Commands(), c.want_commands);
    EXPECT_TRUE(runner.Verify()) << runner.Verify().error().message();
  }
}

TEST(Routes, PresenceReadsRouteAndNeighbour) {
  const Argv route{"ip", "-4", "route", "show", "10.77.3.2/32", "dev", "wit0"};
  const Argv neigh{"ip", "-4", "neigh", "show", "10.77.3.2", "dev", "wit0"};
  // Each false row breaks one condition. In "no route" the neighbour answer is a good one, so only
  // the empty route output can make the result false.
  struct Case {
    std::string label, route_out, neigh_out;
    bool want;
  } cases[] = {
      {"both in place", "10.77.3.2 scope link src 10.77.3.1",
       "10.77.3.2 lladdr 52:54:00:6B:86:CC PERMANENT", true},
      {"no route", "", "10.77.3.2 lladdr 52:54:00:6b:86:cc PERMANENT", false},
      {"another source", "10.77.3.2 scope link src 10.9.9.9", "", false},
      {"learned, not permanent", "10.77.3.2 scope link src 10.77.3.1",
       "10.77.3.2 lladdr 52:54:00:6b:86:cc REACHABLE", false},
      {"another address", "10.77.3.2 scope link src 10.77.3.1",
       "10.77.3.2 lladdr 52:54:00:00:00:01 PERMANENT", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    testing::ScriptedRunner runner;
    runner.Expect(route).Output(c.route_out + "\n");
    // The neighbour query is reached only when the route matches, so "no route" and "another
    // source" end without using this answer.
    runner.Expect(neigh).Output(c.neigh_out + "\n").Times(0);
    EXPECT_EQ(Routes(runner).NodeRoutePresent(bg(), kNode), c.want);
  }
  // A failed route query gives false and not an error, and no neighbour query is scripted since
  // none should follow.
  testing::ScriptedRunner failing;
  failing.Expect(route).ExitCode(1).Output("Cannot find device \"wit0\"");
  EXPECT_FALSE(Routes(failing).NodeRoutePresent(bg(), kNode));

  const Argv vip{"ip", "-4", "route", "show", "192.168.1.50/32", "dev", "wit0"};
  testing::ScriptedRunner runner;
  runner.Expect(vip).Output("192.168.1.50 via 10.77.3.2 src 10.77.3.1\n").Times(0);
  EXPECT_TRUE(Routes(runner).VIPRoutePresent(bg(), "192.168.1.50", "wit0", "10.77.3.2"));
  EXPECT_FALSE(Routes(runner).VIPRoutePresent(bg(), "192.168.1.50", "wit0", "10.77.3.9"));
}

// A host without the ip tool: fixed answers, and nothing is run.
TEST(Routes, UnsupportedAnswers) {
  Routes r = Routes::Unsupported();
  // The operations run while this table is being filled; the loop only inspects their results.
  struct Case {
    std::string label;
    base::Status got;
    std::string want;
  } cases[] = {
      {"node route fails at the neighbour entry", r.SetNodeRoute(bg(), kNode),
       "platform: ip neigh replace 10.77.3.2 lladdr 52:54:00:6b:86:cc dev wit0 nud permanent: "
       "unsupported operation: "},
      {"VIP route", r.SetVIPRoute(bg(), kVIP),
       "platform: ip route replace 192.168.1.50: unsupported operation: "},
      {"clear fails even with nothing to clear", r.ClearVIPRoute(bg(), "192.168.1.50", "wit0"),
       "platform: ip route del 192.168.1.50: unsupported operation: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Has to be fatal, because the next lines read the error, which a success would not have.
    ASSERT_FALSE(c.got);
    // The messages end in ": " because the output part is empty when nothing was run.
    EXPECT_EQ(c.got.error().message(), c.want);
    EXPECT_TRUE(c.got.error().Is(kErrUnsupported));
  }
  auto mac = r.LinkMAC(bg(), "wit0");
  ASSERT_FALSE(mac);
  EXPECT_EQ(mac.error().message(), "platform: ip link show wit0: unsupported operation: ");
  // With a runner these empty arguments would give false; without one the answer is yes before
  // they are looked at.
  EXPECT_TRUE(r.NodeRoutePresent(bg(), NodeRoute{}));
  EXPECT_TRUE(r.VIPRoutePresent(bg(), "", "", ""));
}

}  // namespace
}  // namespace pelmor::platform
