/*
 * Feeds argument lists to parseTransient and compares the fields of the result, or the error text
 * for lists it must refuse. Single lists come first, then two tables whose loops parse one list
 * per row. Nothing is started, since the parser works on strings alone.
 */
#include "agent/platform/transient.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace pelmor::platform::internal {
namespace {

using ::testing::ElementsAre;

constexpr std::string_view kNeedsUnit =
    "platform: a transient unit needs --unit= and a command after --";

TEST(ParseTransient, ReadsUnitLogAndCommand) {
  // "--collect" is unknown to the parser and passed over, and Restart=no leaves the restart flags
  // at false.
  auto t = parseTransient({"--unit=pelmor-guest.service", "--collect", "-p", "Restart=no", "-p",
                           "StandardOutput=append:/log/a", "-p", "StandardError=append:/log/b",
                           "--", "qemu", "-m", "1024"});
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(t->unit, "pelmor-guest.service");
  // Both streams share the one log field, so the StandardError path, read second, replaces /log/a.
  EXPECT_EQ(t->log, "/log/b");
  EXPECT_THAT(t->exec, ElementsAre("qemu", "-m", "1024"));
  EXPECT_EQ(t->network_namespace, "");
  auto in = parseTransient(
      {"--unit=u", "-p", "NetworkNamespacePath=/run/netns/pelmor-run-pc", "--", "agent"});
  ASSERT_TRUE(in);
  EXPECT_EQ(in->network_namespace, "/run/netns/pelmor-run-pc");
}

TEST(ParseTransient, ReadsTheRestartAndItsPause) {
  struct Case {
    std::vector<std::string> props;
    bool restart, on_failure;
    int sec;
  } cases[] = {
      {{}, false, false, 1},
      {{"Restart=no"}, false, false, 1},
      {{"Restart=always"}, true, false, 1},
      {{"Restart=on-failure", "RestartSec=5"}, true, true, 5},
      {{"RestartSec=0", "Restart=always"}, true, false, 0},
      // Not whole seconds, or past an hour: the default pause stands.
      {{"Restart=on-failure", "RestartSec=5s"}, true, true, 1},
      {{"Restart=on-failure", "RestartSec=3601"}, true, true, 1},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args{"--unit=u"};
    // Each property needs a "-p" of its own: the row {"RestartSec=0", "Restart=always"} becomes
    // --unit=u -p RestartSec=0 -p Restart=always -- cmd.
    for (const std::string& p : c.props) args.insert(args.end(), {"-p", p});
    args.insert(args.end(), {"--", "cmd"});
    auto t = parseTransient(args);
    ASSERT_TRUE(t) << t.error().message();
    EXPECT_EQ(t->restart, c.restart) << ::testing::PrintToString(c.props);
    EXPECT_EQ(t->on_failure, c.on_failure) << ::testing::PrintToString(c.props);
    EXPECT_EQ(t->restart_sec, c.sec) << ::testing::PrintToString(c.props);
  }
}

TEST(ParseTransient, Cases) {
  // For a refused row unit, log and exec are not compared, so they stay empty even where the list
  // names a unit.
  struct Case {
    std::vector<std::string> args;
    bool ok;
    std::string unit, log;
    std::vector<std::string> exec;
  } cases[] = {
      {{"--unit=", "--", "cmd"}, false, "", "", {}},
      {{"--unit=u"}, false, "", "", {}},
      {{"--unit=u", "--"}, false, "", "", {}},
      {{"--unit", "u", "--", "cmd"}, false, "", "", {}},
      // A later --unit= wins.
      {{"--unit=a", "--unit=b", "--", "cmd"}, true, "b", "", {"cmd"}},
      // Not an append: path leaves the log empty.
      {{"--unit=u", "-p", "StandardOutput=file:/x", "--", "cmd"}, true, "u", "", {"cmd"}},
      // A "-p" at the end is ignored.
      {{"--unit=u", "--", "cmd", "-p"}, true, "u", "", {"cmd", "-p"}},
      {{"--unit=u", "-p"}, false, "", "", {}},
      // "-p" consumes "--", which then does not start the command.
      {{"--unit=u", "-p", "--", "cmd"}, false, "", "", {}},
      {{"--unit=u", "-p", "ExecStop=/a --guest-shutdown=/q", "--", "c", "--", "d"},
       true,
       "u",
       "",
       {"c", "--", "d"}},
  };
  for (const Case& c : cases) {
    auto t = parseTransient(c.args);
    // An assertion that ends the test, because the lines below read the error of a refused row and
    // the value of an accepted one, and a result holds just one of the two.
    ASSERT_EQ(t.has_value(), c.ok) << ::testing::PrintToString(c.args);
    if (!c.ok) {
      EXPECT_EQ(t.error().message(), kNeedsUnit);
      continue;
    }
    EXPECT_EQ(t->unit, c.unit);
    EXPECT_EQ(t->log, c.log);
    EXPECT_EQ(t->exec, c.exec);
  }
}

}  // namespace
}  // namespace pelmor::platform::internal
