/*
 * Runs Converge, ConvergeStop and the app.converge verb against a fake executor. A test adds
 * manifests and leftover records to the fake, runs a converge, then checks the commands issued and
 * the files left behind: the unit files, the route table, the list of units and the record of what
 * was started. Most tests share the Guest fixture, whose fake keeps its files between runs, so a
 * second converge starts from what the first one wrote.
 */
#include "agent/guestagent/converge.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/guestagent/apps/app_records.h"
#include "agent/guestagent/apps/app_units.h"
#include "agent/guestagent/apps/pod_network.h"
#include "base/file_lock.h"
#include "shared/routes/table.h"
#include "testing/guestagent/call_verb.h"
#include "testing/guestagent/fake_executor.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace pelmor::guestagent {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Commands = std::vector<std::vector<std::string>>;

// The digit fills the 64 hex places of a sha256 digest, so two digits stand for two different
// images and the same digit for the same image.
std::string Ref(char digit) { return "registry.local/app@sha256:" + std::string(64, digit); }

// One container named "web", so app "notes" yields the units pelmor-notes-pod.service and
// pelmor-notes-web.service that the tests look for. The network key is left out when `network` is
// empty, which gives the app a pod address; "host" puts it on 127.0.0.1.
std::string Manifest(std::string_view name, char digit, std::string_view network = "") {
  std::string text = R"({"name":")" + std::string(name) +
                     R"(","version":"1","containers":[{"name":"web","image":")" + Ref(digit) +
                     R"(","primary":true,"port":8080,"healthPath":"/health"}])";
  if (!network.empty()) text += R"(,"network":")" + std::string(network) + R"(")";
  return text + "}";
}

// The manifest of an accepted install. A staged one lies beside it under the same path plus
// ".next".
std::string Accepted(std::string_view app) {
  return std::string(internal::kAppsDir) + "/" + std::string(app) + ".json";
}

// A guest whose podman network is on 10.0.5.0/24 and whose commands all succeed.
struct Guest {
  testing::FakeExecutor fake;
  testing::TempDir locks;
  testing::LogCapture logs;
  // Declared after `locks` and `logs` because its initialisers read them, and members are
  // initialised in the order of declaration. The lock files and the files view live in the
  // temporary folder, so no test waits on another's lock.
  ConvergeEnv env{.log = logs.log(),
                  .converge_lock = locks.Path("converge.lock"),
                  .routes_lock = locks.Path("routes.lock"),
                  .files_view = internal::filesViewIn(locks.path(), {})};

  Guest() {
    fake.AddFile(internal::kPodSubnetPath, "10.0.5\n");
    fake.AddDir(internal::kQuadletDir);
    fake.runner.ExpectPrefix({"podman", "network", "inspect"}).Output("10.0.5.0/24\n").Times(0);
    fake.runner.ExpectMatching("anything", [](const auto&) { return true; }).Times(0);
  }
  // The fake's command list grows over the whole test, so only the part added by this converge is
  // returned. The names of held back apps are dropped; a test that needs them calls Converge
  // itself.
  Commands Run(std::string_view live = "") {
    size_t before = fake.runner.Commands().size();
    auto skipped = Converge(base::Context::Background(), fake, live, env);
    // EXPECT and not ASSERT, since a fatal assertion can only be used in a function returning
    // void.
    EXPECT_TRUE(skipped) << skipped.error().message();
    Commands all = fake.runner.Commands();
    return Commands(all.begin() + static_cast<long>(before), all.end());
  }
  routes::Table Routes() {
    auto text = fake.File(internal::kRoutesPath);
    EXPECT_TRUE(text);
    auto table = routes::Parse(text.value_or(""));
    EXPECT_TRUE(table) << table.error().message();
    // The fallbacks let a missing or unreadable table show up as a failed expectation with an
    // empty table, not as a crash.
    return table.value_or(routes::Table{});
  }
};

// The commands that begin with this program and verb, in the order they ran. The size check keeps
// argv[1] valid for a command without arguments.
Commands Matching(const Commands& commands, std::string_view program, std::string_view verb) {
  Commands out;
  for (const auto& argv : commands) {
    if (argv.size() > 1 && argv[0] == program && argv[1] == verb) out.push_back(argv);
  }
  return out;
}

TEST(ConvergeTest, StepsRunInOrderAndASecondRunRestartsNothing) {
  Guest g;
  g.fake.AddFile(Accepted("notes"), Manifest("notes", '1'));
  g.fake.AddFile(Accepted("broker"), Manifest("broker", '2', "host"));
  // The record an earlier converge would leave for an app that has no manifest any more; these
  // units have to be stopped and their files removed.
  g.fake.AddFile(internal::kAppsUnitsPath, "pelmor-gone-pod.service\npelmor-gone-web.service\n");
  g.fake.AddFile(std::string(internal::kQuadletDir) + "/pelmor-gone.pod", "old");
  // Lacks the pelmor- prefix, so the removal of orphaned files must leave it alone.
  g.fake.AddFile(std::string(internal::kQuadletDir) + "/other.container", "kept");

  Commands first = g.Run();
  // The index of the first exact match. A command that never ran fails the expectation and yields
  // the list's size, so the order checks below still run.
  auto position = [&](std::vector<std::string> argv) {
    auto it = std::find(first.begin(), first.end(), argv);
    EXPECT_NE(it, first.end()) << argv[0] << " " << argv[1];
    return it - first.begin();
  };
  auto inspect = position({"podman", "network", "inspect", "pelmor", "--format",
                           "{{range .Subnets}}{{.Subnet}}{{end}}"});
  // The record lists the pod before its container, and stopping goes through it backwards: the
  // container first, then the pod.
  auto stop_gone = position({"systemctl", "stop", "pelmor-gone-web.service"});
  auto stop_gone_pod = position({"systemctl", "stop", "pelmor-gone-pod.service"});
  auto orphan = position({"rm", "-f", "/run/containers/systemd/pelmor-gone.pod"});
  auto reload = position({"systemctl", "daemon-reload"});
  auto exists = position({"podman", "image", "exists", Ref('2')});
  // Even on a first run the app's units are stopped before they are started, because no started
  // record vouches for its files yet. The image check comes before that stop, so the app isn't
  // down while its image is looked up.
  auto bounce = position({"systemctl", "stop", "pelmor-broker-web.service"});
  auto start = position({"systemctl", "start", "pelmor-broker-pod.service"});
  auto start_notes = position({"systemctl", "start", "pelmor-notes-web.service"});
  EXPECT_LT(inspect, stop_gone);
  EXPECT_LT(stop_gone, stop_gone_pod);
  EXPECT_LT(stop_gone_pod, orphan);
  EXPECT_LT(orphan, reload);
  EXPECT_LT(reload, exists);
  EXPECT_LT(exists, bounce);
  EXPECT_LT(bounce, start);
  EXPECT_LT(start, start_notes);
  EXPECT_TRUE(g.fake.File("/run/containers/systemd/other.container"));
  EXPECT_TRUE(g.fake.File("/run/containers/systemd/pelmor-notes.pod"));

  routes::Table table = g.Routes();
  // Apps come out sorted by name, not in the order they were added. The broker is on the host
  // network and takes no pool address, so notes gets the first one, 10.0.5.2.
  ASSERT_EQ(table.apps.size(), 2u);
  EXPECT_EQ(table.apps[0].name, "broker");
  EXPECT_EQ(table.apps[0].address, "127.0.0.1");
  EXPECT_EQ(table.apps[1].name, "notes");
  EXPECT_EQ(table.apps[1].address, "10.0.5.2");
  // The health URL has no host, only the manifest's port and path.
  EXPECT_EQ(table.apps[1].health, "http://:8080/health");
  EXPECT_EQ(*g.fake.File(internal::kAppsUnitsPath),
            "pelmor-broker-pod.service\npelmor-broker-web.service\npelmor-notes-pod.service\n"
            "pelmor-notes-web.service\n");
  // The record pairs a unit file's name with the sum of its text, so a changed file no longer
  // matches its line.
  std::string started = *g.fake.File(internal::kAppsStartedPath);
  EXPECT_THAT(started, HasSubstr("pelmor-broker-web.container " +
                                 internal::sum(*g.fake.File(
                                     "/run/containers/systemd/pelmor-broker-web.container"))));
  EXPECT_THAT(g.logs.Lines().back(),
              HasSubstr("converge: 4 unit(s) started from the volume: pelmor-broker-pod.service"));

  // With nothing changed no unit is stopped or restarted, yet start is still issued for all 4
  // units: a pod and a container for each of 2 apps.
  Commands second = g.Run();
  EXPECT_TRUE(Matching(second, "systemctl", "stop").empty());
  EXPECT_TRUE(Matching(second, "systemctl", "restart").empty());
  EXPECT_EQ(Matching(second, "systemctl", "start").size(), 4u);
  EXPECT_EQ(g.Routes().apps[1].address, "10.0.5.2");

  size_t before = g.fake.runner.Commands().size();
  ASSERT_TRUE(ConvergeStop(base::Context::Background(), g.fake, g.env));
  Commands all = g.fake.runner.Commands();
  Commands stops(all.begin() + static_cast<long>(before), all.end());
  // The unit record read backwards: the last unit started is the first one stopped, and a
  // container goes before its pod.
  EXPECT_EQ(stops, (Commands{{"systemctl", "stop", "pelmor-notes-web.service"},
                             {"systemctl", "stop", "pelmor-notes-pod.service"},
                             {"systemctl", "stop", "pelmor-broker-web.service"},
                             {"systemctl", "stop", "pelmor-broker-pod.service"}}));
}

TEST(ConvergeTest, AnEnvironmentChangeBouncesOnlyThatApp) {
  Guest g;
  g.fake.AddFile(Accepted("notes"), Manifest("notes", '1'));
  g.fake.AddFile(Accepted("wiki"), Manifest("wiki", '2'));
  g.Run();
  std::string changed = Manifest("wiki", '2');
  // Puts an env object in front of the "primary" key, with a value that has spaces, quotes, a
  // backslash, a percent and a dollar sign, characters that need care when written into a unit
  // file. Name and image stay the same, so the environment is the only difference.
  changed.insert(changed.find(R"("primary")"), R"("env":{"GREETING":"a b \"c\" \\ % $"},)");
  g.fake.AddFile(Accepted("wiki"), changed);
  Commands next = g.Run();
  // The whole list is compared, so a stop of any notes unit would fail here too.
  EXPECT_EQ(Matching(next, "systemctl", "stop"),
            (Commands{{"systemctl", "stop", "pelmor-wiki-web.service"},
                      {"systemctl", "stop", "pelmor-wiki-pod.service"}}));
  EXPECT_THAT(*g.fake.File("/run/containers/systemd/pelmor-wiki-web.container"),
              HasSubstr("Environment="));
  EXPECT_EQ(g.Routes().apps[1].address, "10.0.5.3");
}

// One broken manifest fails the whole converge, even though notes is fine. It fails before the
// first command and the first write, so running apps are not touched.
TEST(ConvergeTest, AManifestThatDoesNotParseStopsBeforeAnything) {
  Guest g;
  g.fake.AddFile(Accepted("notes"), Manifest("notes", '1'));
  g.fake.AddFile(Accepted("bad"), "{");
  g.fake.AddFile(internal::kAppsUnitsPath, "pelmor-notes-pod.service\n");
  auto result = Converge(base::Context::Background(), g.fake, "", g.env);
  ASSERT_FALSE(result);
  EXPECT_THAT(result.error().message(), HasSubstr("converge: bad.json does not parse: "));
  EXPECT_TRUE(g.fake.runner.Commands().empty());
  EXPECT_FALSE(g.fake.File(internal::kRoutesPath));
  // The old record has to survive the failure, since it is what a later stop or converge reads to
  // find the running units.
  EXPECT_EQ(*g.fake.File(internal::kAppsUnitsPath), "pelmor-notes-pod.service\n");
}

TEST(ConvergeTest, StagedInstallsAreLeftOutUnlessLive) {
  Guest g;
  g.fake.AddFile(Accepted("notes"), Manifest("notes", '1'));
  // notes has both an accepted and a staged manifest, with different images, while fresh has only
  // a staged one. Without a live name neither is started: a pending install holds back the
  // accepted version as well.
  g.fake.AddFile(Accepted("notes") + ".next", Manifest("notes", '3'));
  g.fake.AddFile(Accepted("fresh") + ".next", Manifest("fresh", '4'));
  g.Run();
  EXPECT_TRUE(g.Routes().apps.empty());
  EXPECT_THAT(g.logs.Lines(),
              ::testing::Contains("converge: notes has an install that was never accepted; it is "
                                  "NOT being started until the host undoes it"));
  EXPECT_THAT(g.logs.Lines().back(), "converge: no apps installed on the volume; nothing to start");
  // An empty list of units is still written, as a lone newline, so the record doesn't keep naming
  // old units.
  EXPECT_EQ(*g.fake.File(internal::kAppsUnitsPath), "\n");

  // Naming fresh as live admits its staged manifest only; notes stays out because its own staged
  // install is still pending.
  Commands live = g.Run("fresh");
  ASSERT_EQ(g.Routes().apps.size(), 1u);
  EXPECT_EQ(g.Routes().apps[0].name, "fresh");
  EXPECT_THAT(live,
              ::testing::Contains(std::vector<std::string>{"podman", "image", "exists", Ref('4')}));
  g.Run("notes");
  ASSERT_EQ(g.Routes().apps.size(), 1u);
  EXPECT_EQ(g.Routes().apps[0].name, "notes");
  // Digit 3 is the staged image and 1 the accepted one, so this shows that the live app is
  // rendered from its staged manifest.
  EXPECT_THAT(*g.fake.File("/run/containers/systemd/pelmor-notes-web.image"), HasSubstr(Ref('3')));
}

TEST(ConvergeTest, AFailedPreparationKeepsFilesAndRouteAndCountsAsChangedNextTime) {
  Guest g;
  g.fake.AddFile(Accepted("notes"), Manifest("notes", '1'));
  g.fake.AddFile(Accepted("wiki"), Manifest("wiki", '2'));
  bool fail = true;
  // Captures `fail` by reference, so clearing the flag below makes the next converge succeed
  // without a new function.
  g.env.prepare = [&](const base::Context&, Executor&, const manifest::Manifest& m) {
    if (fail && m.name == "wiki") return base::Status(base::Fail(base::Error("no key")));
    return base::Status();
  };
  auto skipped = Converge(base::Context::Background(), g.fake, "", g.env);
  ASSERT_TRUE(skipped);
  EXPECT_THAT(*skipped, ElementsAre("wiki"));
  EXPECT_THAT(g.logs.Lines(), ::testing::Contains("converge: wiki cannot be prepared (no key); it "
                                                  "is NOT being started, the node is serving "
                                                  "what it can"));
  // A held back app is only kept from starting. Its unit files and its route stay, so both apps
  // are still in the table.
  EXPECT_TRUE(g.fake.File("/run/containers/systemd/pelmor-wiki.pod"));
  EXPECT_EQ(g.Routes().apps.size(), 2u);
  Commands commands = g.fake.runner.Commands();
  EXPECT_FALSE(
      std::count(commands.begin(), commands.end(),
                 std::vector<std::string>{"systemctl", "start", "pelmor-wiki-pod.service"}));
  // The two records differ on purpose: wiki's units stay listed, so they can still be stopped, but
  // its files are missing from the started record. The next converge therefore sees them as
  // changed and bounces wiki, though its manifest is the same.
  EXPECT_THAT(*g.fake.File(internal::kAppsUnitsPath), HasSubstr("pelmor-wiki-web.service"));
  EXPECT_THAT(*g.fake.File(internal::kAppsStartedPath), ::testing::Not(HasSubstr("pelmor-wiki")));

  fail = false;
  Commands next = g.Run();
  EXPECT_EQ(Matching(next, "systemctl", "stop"),
            (Commands{{"systemctl", "stop", "pelmor-wiki-web.service"},
                      {"systemctl", "stop", "pelmor-wiki-pod.service"}}));
}

TEST(ConvergeTest, WithoutAPoolAPrivateAppFailsAndHostAppsNeedNone) {
  Guest g;
  // Replaces the fixture's subnet; an empty file means the node has no pod pool.
  g.fake.AddFile(internal::kPodSubnetPath, "");
  g.fake.AddFile(Accepted("notes"), Manifest("notes", '1'));
  auto result = Converge(base::Context::Background(), g.fake, "", g.env);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(),
            "converge: notes: wants a private network and this node has no pod pool "
            "(net.configure sent none)");
  // The missing pool is noticed before any command runs, including the network inspect.
  EXPECT_TRUE(g.fake.runner.Commands().empty());

  Guest host;
  host.fake.AddFile(internal::kPodSubnetPath, "");
  host.fake.AddFile(Accepted("broker"), Manifest("broker", '2', "host"));
  Commands commands = host.Run();
  // An app on the host network needs no address, so podman's network is never asked about.
  EXPECT_TRUE(Matching(commands, "podman", "network").empty());
}

TEST(ConvergeTest, ConvergesNeverOverlap) {
  Guest g;
  // The test holds the converge lock itself, so the converge below can only wait until its 50 ms
  // are over.
  auto held = base::LockExclusive(g.env.converge_lock, base::LockTarget::kFile);
  ASSERT_TRUE(held);
  auto [ctx, cancel] =
      base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(50));
  auto waited = Converge(ctx, g.fake, "", g.env);
  ASSERT_FALSE(waited);
  EXPECT_TRUE(waited.error().Is(base::kErrDeadlineExceeded)) << waited.error().message();
  // The lock is taken ahead of any command, so giving up on it leaves the guest as it was.
  EXPECT_TRUE(g.fake.runner.Commands().empty());
  // The stop needs the same lock, and the context has already run out.
  EXPECT_FALSE(ConvergeStop(ctx, g.fake, g.env));
}

TEST(AppConvergeVerbTest, AnEmptyPayloadConvergesWithNoLiveAppAndRepliesNull) {
  testing::FakeExecutor fake;
  fake.AddDir(internal::kQuadletDir);
  fake.runner.ExpectMatching("anything", [](const auto&) { return true; }).Times(0);
  // No app is held back, so the reply is null and not an empty list.
  EXPECT_EQ(testing::CallVerb(fake, "app.converge", ""), (testing::VerbAnswer{"", "null"}));
  // The route table is written even with no apps, as a valid document with an empty list.
  EXPECT_EQ(*fake.File(internal::kRoutesPath), "{\n  \"apps\": []\n}\n");
  fake.AddFile(Accepted("bad"), "{");
  // The error comes from the converge and not from the decoder, which shows that the unknown key
  // "x" is let through.
  EXPECT_THAT(testing::CallVerb(fake, "app.converge", R"({"live":"bad","x":1})").error,
              HasSubstr("converge: bad.json does not parse: "));
}

TEST(ConvergeStopTest, WithoutARecordStopsNothing) {
  Guest g;
  EXPECT_TRUE(ConvergeStop(base::Context::Background(), g.fake, g.env));
  EXPECT_TRUE(g.fake.runner.Commands().empty());
}

}  // namespace
}  // namespace pelmor::guestagent
