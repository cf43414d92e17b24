/*
 * Pins the advertised verb table and the exact replies and error texts of the system verbs and
 * their helpers. A FakeExecutor stands for the machine: a test first fills it with files and
 * scripted command results, then sends a verb with a JSON payload through CallVerb and compares
 * the answer, whose error is empty on success. Where a test has to choose a path or a time limit,
 * it calls the function behind the verb directly. Scripted results must be set before the call
 * that uses them, and Verify afterwards checks the script against what ran.
 */
#include "agent/guestagent/verbs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "agent/guestagent/core/paths.h"
#include "agent/guestagent/hello.h"
#include "agent/guestagent/timezone.h"
#include "agent/guestfirmware/bundle.h"
#include "base/quote.h"
#include "shared/nodestorage/spec.h"
#include "testing/guestagent/call_verb.h"
#include "testing/guestagent/fake_executor.h"
#include "testing/temp_dir.h"

namespace pelmor::guestagent {
namespace {

using namespace std::chrono_literals;

using Answer = testing::VerbAnswer;

TEST(VerbTableTest, OrderLanesAndUnknownVerbs) {
  // ElementsAre compares position and length too, so a verb that is added, dropped or moved fails
  // here until this list follows. The lane loops below are not checked against the table: a new
  // verb has to be entered in one of them by hand, or its lane goes untested.
  EXPECT_THAT(
      GuestCapabilities(),
      ::testing::ElementsAre(
          "sys.hostname", "sys.timezone", "storage.node", "drbd.adjust", "drbd.reactor.start",
          "chain.start", "drbd.status", "net.configure", "net.vip", "net.vip.forget",
          "net.mdnsname", "net.mdnspublished", "net.mdnsother", "app.start", "app.stop",
          "app.active", "app.health", "app.health.state", "data.member", "data.member.quiesced",
          "data.members", "storage.usage", "cache.empty", "data.backup", "data.backup.result",
          "data.backup.key", "data.backup.restore", "data.backup.adopt", "data.backup.list",
          "files.tick", "files.tick.result", "data.restore", "data.replace", "image.ensure",
          "image.remove", "app.render", "app.provision", "app.installed", "app.list", "app.warm",
          "app.converge", "app.stage", "app.commit", "app.discard", "app.pending", "app.uninstall",
          "app.reinstate", "reactor.active", "app.pulling", "storage.free", "storage.grow",
          "deadman.episode", "os.system", "os.state", "os.poweroff", "reactor.pause",
          "reactor.resume", "reactor.evict", "cert.write", "cert.read", "dashboard.handoff",
          "dashboard.nesk", "dashboard.alerts", "dashboard.backup", "dashboard.catalog",
          "sys.resources", "fs.sync", "hello", "bin.stage", "bin.test", "bin.activate",
          "app.home-assistant.readiness", "app.home-assistant.nudge", "app.home-assistant.dbcheck",
          "app.home-assistant.dbcheck.result", "app.home-assistant.dbrestore",
          "app.mosquitto.probe"));
  // IsAct is also true for a name the table lacks, as the last entry shows, so a misspelt verb
  // would pass this loop. That the real names exist is proved by the list above.
  for (std::string_view act : {"sys.hostname",      "sys.timezone",   "storage.node",
                               "chain.start",       "storage.grow",   "os.poweroff",
                               "fs.sync",           "net.configure",  "net.vip.forget",
                               "app.start",         "app.stop",       "image.ensure",
                               "image.remove",      "cache.empty",    "app.render",
                               "app.provision",     "app.stage",      "app.commit",
                               "app.discard",       "drbd.adjust",    "drbd.reactor.start",
                               "reactor.pause",     "reactor.resume", "reactor.evict",
                               "bin.stage",         "bin.test",       "bin.activate",
                               "app.warm",          "app.converge",   "data.backup.restore",
                               "data.backup.adopt", "data.member",    "data.member.quiesced",
                               "data.restore",      "data.replace",   "app.uninstall",
                               "app.reinstate",     "not.a.verb"}) {
    EXPECT_TRUE(IsAct(act)) << act;
  }
  EXPECT_TRUE(IsAct("app.home-assistant.dbrestore"));
  // The lane does not follow from the name: cert.write and data.backup are beside verbs although
  // they sound like changes, while fs.sync is an act.
  for (std::string_view beside : {"hello",
                                  "drbd.status",
                                  "storage.free",
                                  "deadman.episode",
                                  "os.system",
                                  "os.state",
                                  "cert.write",
                                  "cert.read",
                                  "net.vip",
                                  "net.mdnsname",
                                  "net.mdnspublished",
                                  "net.mdnsother",
                                  "app.active",
                                  "app.health",
                                  "app.health.state",
                                  "app.installed",
                                  "app.list",
                                  "app.pending",
                                  "app.pulling",
                                  "dashboard.handoff",
                                  "dashboard.nesk",
                                  "dashboard.alerts",
                                  "dashboard.backup",
                                  "dashboard.catalog",
                                  "sys.resources",
                                  "reactor.active",
                                  "data.backup.key",
                                  "data.backup",
                                  "data.backup.result",
                                  "data.backup.list",
                                  "files.tick",
                                  "files.tick.result",
                                  "data.members",
                                  "storage.usage",
                                  "app.home-assistant.readiness",
                                  "app.home-assistant.nudge",
                                  "app.home-assistant.dbcheck",
                                  "app.home-assistant.dbcheck.result",
                                  "app.mosquitto.probe"}) {
    EXPECT_FALSE(IsAct(beside)) << beside;
  }
  testing::FakeExecutor fake;
  // The table has "hello", so this shows that the match respects case.
  EXPECT_EQ(testing::CallVerb(fake, "Hello").error, R"(guestagent: unknown verb "Hello")");
  // The name comes from the caller and is quoted with escapes: the quote and the line break in it
  // appear as \" and \n, which keeps the error on one line.
  EXPECT_EQ(testing::CallVerb(fake, "x\"\n").error, R"(guestagent: unknown verb "x\"\n")");
}

TEST(VerbTableTest, PayloadsDecodeAsTheJsonReaderDoes) {
  testing::FakeExecutor fake;
  // A call without a payload is not read as an empty object; decoding the empty text fails before
  // the verb does its work.
  EXPECT_EQ(testing::CallVerb(fake, "sys.hostname").error, "unexpected end of JSON input");
  // Unknown fields are ignored, so a caller may send a field that this guest does not know yet.
  EXPECT_EQ(testing::CallVerb(fake, "sys.hostname", R"({"name":"box","extra":1})").error, "");
  // Exactly one name was set, which also shows that the failed call before it changed nothing.
  EXPECT_THAT(fake.Hostnames(), ::testing::ElementsAre("box"));
  EXPECT_THAT(testing::CallVerb(fake, "sys.hostname", R"({"name":5})").error,
              ::testing::HasSubstr("cannot unmarshal number"));
}

TEST(HelloTest, BootIdTrimmedAndLeftOutWhenUnreadable) {
  testing::FakeExecutor fake;
  // An unreadable boot id leaves the key out of the JSON altogether, rather than sending it empty.
  EXPECT_EQ(testing::CallVerb(fake, "hello").payload.find("boot_id"), std::string::npos);
  fake.AddFile(kBootIDPath, "0f1e2d3c-aaaa-bbbb-cccc-000011112222\n");
  // HelloReply takes the capabilities as an argument, so one name keeps the expected JSON short
  // and independent of the verb table.
  Hello hello = HelloReply(fake, {"hello"});
  EXPECT_EQ(hello.boot_id, "0f1e2d3c-aaaa-bbbb-cccc-000011112222");
  EXPECT_EQ(*base::EncodeJson(hello),
            R"({"capabilities":["hello"],"boot_id":"0f1e2d3c-aaaa-bbbb-cccc-000011112222"})");
}

TEST(HelloTest, BundleOnlyForAProgramInTheBinFolder) {
  testing::FakeExecutor fake;
  // The RELEASE file is there for both calls below, so the empty answer to the second comes from
  // the program's folder and not from a missing file.
  fake.AddFile("/var/lib/pelmor-bin/RELEASE", " 2026.12.1\n");
  EXPECT_EQ(guestfirmware::RunningBundleOf(fake, "/var/lib/pelmor-bin/pelmor-guest-agent",
                                           "/var/lib/pelmor-bin"),
            "2026.12.1");
  EXPECT_EQ(
      guestfirmware::RunningBundleOf(fake, "/usr/bin/pelmor-guest-agent", "/var/lib/pelmor-bin"),
      "");
}

TEST(PowerOffTest, StoppingCountsAndRunningFailsAfterTwoSeconds) {
  testing::FakeExecutor stopping;
  // The command fails, yet PowerOff succeeds, because the state query then says "stopping": the
  // shutdown is under way, and that is what counts.
  stopping.runner.Expect({"systemctl", "poweroff", "--no-block"}).ExitCode(1).Output("cut off\n");
  stopping.runner.Expect({"systemctl", "is-system-running"}).Output("stopping\n");
  EXPECT_TRUE(PowerOff(base::Context::Background(), stopping));

  testing::FakeExecutor running;
  running.runner.Expect({"systemctl", "poweroff", "--no-block"}).ExitCode(1).Output("no\n");
  // Times(0) does not forbid the command here; it lets the answer serve however many times
  // PowerOff asks while it waits for the state to change.
  running.runner.Expect({"systemctl", "is-system-running"}).Output("running\n").Times(0);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();  // the request is gone; the power-off keeps its own 2 s
  const auto start = std::chrono::steady_clock::now();
  base::Status status = PowerOff(ctx, running);
  ASSERT_FALSE(status);
  // The error reports the failed poweroff command with its trimmed output, not the state that was
  // read afterwards.
  EXPECT_EQ(status.error().message(), "systemctl poweroff --no-block: exit status 1: no");
  // The wait runs on the real clock, so this test takes about two seconds. The bound sits a little
  // under 2 s to leave room for timing, and it would fail if the cancelled context cut the wait
  // short.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1900ms);
}

TEST(TimezoneTest, NamesDatabaseAndCommands) {
  // An empty `want` means success. The name's form is checked first and has its own error; only a
  // well-formed name is looked up in the database. "Europe" is well formed but is a folder there,
  // not a zone file, so it fails the lookup like the absent Mars/Olympus.
  struct Case {
    std::string zone;
    std::string want;
  } cases[] = {
      {"Europe/Berlin", ""},
      {"Europe/../etc", R"(sys.timezone: "Europe/../etc" is not a timezone name)"},
      {"/Europe/Berlin", R"(sys.timezone: "/Europe/Berlin" is not a timezone name)"},
      {"Europe//Berlin", R"(sys.timezone: "Europe//Berlin" is not a timezone name)"},
      {std::string(65, 'a'),
       "sys.timezone: \"" + std::string(65, 'a') + "\" is not a timezone name"},
      {"Europe", "sys.timezone: Europe is not in this image's timezone database"},
      {"Mars/Olympus", "sys.timezone: Mars/Olympus is not in this image's timezone database"},
  };
  for (const Case& c : cases) {
    testing::FakeExecutor fake;
    fake.AddFile("/etc/zoneinfo/Europe/Berlin", "TZif");
    // Both commands are scripted for the refused zones as well, so the empty command list checked
    // below shows that SetTimezone stopped before running anything.
    fake.runner.ExpectPrefix({"ln"});
    fake.runner.ExpectPrefix({"mv"});
    auto run_checked = MakeRunChecked(base::Context::Background(), fake);
    base::Status status = internal::SetTimezone(fake, run_checked, c.zone);
    EXPECT_EQ(base::MessageOf(status), c.want) << c.zone;
    if (c.want.empty()) {
      // The link is made under a temporary name and then renamed over /etc/localtime, so a reader
      // finds either the old zone or the new one, never a missing file. With -f and -n, ln
      // replaces a link left by an interrupted run; with -T, mv treats the target as the name to
      // replace and not as a folder to move into.
      EXPECT_THAT(
          fake.runner.Commands(),
          ::testing::ElementsAre(
              std::vector<std::string>{"ln", "-sfn", "/etc/zoneinfo/Europe/Berlin",
                                       "/etc/localtime.pelmor"},
              std::vector<std::string>{"mv", "-Tf", "/etc/localtime.pelmor", "/etc/localtime"}));
    } else {
      EXPECT_TRUE(fake.runner.Commands().empty());
    }
  }
}

TEST(SystemVerbsTest, OsStateListsFailedUnitsOnlyWhenDegraded) {
  testing::FakeExecutor degraded;
  // systemctl exits non-zero for a degraded system, so the verb has to go by the printed word and
  // must not take the exit code for a failure.
  degraded.runner.Expect({"systemctl", "is-system-running"}).Output("degraded\n").ExitCode(1);
  // The unit name is the first word of each line, and the blank line between the two units adds no
  // empty name to the list.
  degraded.runner.Expect({"systemctl", "list-units", "--state=failed", "--no-legend", "--plain"})
      .Output("a.service loaded failed failed A\n\nb.mount loaded failed failed B\n");
  EXPECT_EQ(testing::CallVerb(degraded, "os.state").payload,
            R"({"state":"degraded","failed":["a.service","b.mount"]})");
  // No list-units command is scripted here, and the reply has no "failed" key at all rather than
  // an empty list.
  testing::FakeExecutor running;
  running.runner.Expect({"systemctl", "is-system-running"}).Output("running\n");
  EXPECT_EQ(testing::CallVerb(running, "os.state").payload, R"({"state":"running"})");
}

TEST(SystemVerbsTest, StorageFreeReadsDf) {
  const std::vector<std::string> df{"df", "-B1", "--output=avail,size",
                                    "/var/lib/containers/storage"};
  // df prints a header and then one line of numbers in the order asked for, so 1000 becomes "free"
  // and 4000 "total". When the numbers are missing or unreadable, the error quotes the last line
  // printed: the header itself in the second case, "lots 4000" in the third. A failed df reports
  // its exit status and output instead.
  struct Case {
    std::string output;
    int exit;
    Answer want;
  } cases[] = {
      {" Avail  1B-blocks\n 1000 4000\n",
       0,
       {"", R"({"free":1000,"total":4000,"path":"/var/lib/containers/storage"})"}},
      {"Avail 1B-blocks\n", 0, {R"(storage.free: df said "Avail 1B-blocks")", ""}},
      {"Avail 1B-blocks\nlots 4000\n", 0, {R"(storage.free: df said "lots 4000")", ""}},
      {"df: no such dir\n", 1, {"storage.free: exit status 1: df: no such dir", ""}},
  };
  for (const Case& c : cases) {
    testing::FakeExecutor fake;
    fake.runner.Expect(df).Output(c.output).ExitCode(c.exit);
    Answer got = testing::CallVerb(fake, "storage.free");
    EXPECT_EQ(got.error, c.want.error);
    EXPECT_EQ(got.payload, c.want.payload);
  }
}

TEST(SystemVerbsTest, StorageGrowWaitsForTheSizeThenResizes) {
  testing::FakeExecutor fake;
  // A size of zero is refused at once; otherwise a disk of any size would count as grown.
  EXPECT_EQ(testing::CallVerb(fake, "storage.grow", R"({"size":0})").error,
            "storage.grow: need a size");
  // The same command is scripted twice and answered in order: the first poll sees 100 bytes, the
  // second the wanted 200. Only then may resize2fs run, since it grows the file system to the size
  // the device has at that moment.
  fake.runner.Expect({"blockdev", "--getsize64", "/dev/disk/by-id/virtio-pelmor-state"})
      .Output("100\n");
  fake.runner.Expect({"blockdev", "--getsize64", "/dev/disk/by-id/virtio-pelmor-state"})
      .Output("200\n");
  fake.runner.Expect({"resize2fs", "/dev/disk/by-id/virtio-pelmor-state"});
  // The last two arguments are the time limit and the pause between polls; 1 ms keeps the test
  // quick.
  EXPECT_TRUE(internal::GrowStateDisk(base::Context::Background(), fake, 200, 10s, 1ms));
  EXPECT_TRUE(fake.runner.Verify());

  testing::FakeExecutor never;
  // The answer stays at 100 for every poll, and resize2fs is not scripted, as a disk that never
  // grows must not be resized. The error names the last size seen, the wanted size and the time
  // limit.
  never.runner.ExpectPrefix({"blockdev"}).Output("100").Times(0);
  base::Status status = internal::GrowStateDisk(base::Context::Background(), never, 200, 50ms, 5ms);
  EXPECT_EQ(base::MessageOf(status),
            "storage.grow: the state disk is still 100 bytes, not 200, after 50ms");
}

TEST(SystemVerbsTest, FsSyncOnlyWhenTheVolumeIsMounted) {
  testing::FakeExecutor fake;
  // Skipping is a success with its own text, so the caller can tell it from a real sync. The
  // payload is a JSON string, hence the inner quotes.
  EXPECT_EQ(testing::CallVerb(fake, "fs.sync").payload,
            R"("skipped: data volume not mounted here")");
  // The fifth field of a mountinfo line is the mount point. The same executor now gives the other
  // answer, so the mount is looked up on each call and not remembered.
  fake.AddFile("/proc/self/mountinfo", "36 25 0:32 / /var/lib/pelmor rw - btrfs /dev/x rw");
  fake.runner.Expect({"sync", "-f", "/var/lib/pelmor"});
  EXPECT_EQ(testing::CallVerb(fake, "fs.sync").payload, R"("synced")");
}

TEST(SystemVerbsTest, CertificateWriteAndRead) {
  testing::FakeExecutor fake;
  // Before any certificate is written, reading gives an empty string and no error.
  EXPECT_EQ(testing::CallVerb(fake, "cert.read").payload, R"("")");
  // An earlier key file that was left readable by all.
  fake.AddFile("/var/lib/pelmor/tls/key.pem", "OLD", 0644);
  fake.runner.Expect({"mkdir", "-p", "/var/lib/pelmor/tls"});
  // One sync is enough for both files: with -f it flushes the whole file system that holds the
  // named file, the key included.
  fake.runner.Expect({"sync", "-f", "/var/lib/pelmor/tls/fullchain.pem"});
  EXPECT_EQ(testing::CallVerb(fake, "cert.write", R"({"cert":"CERT","key":"KEY"})").error, "");
  EXPECT_EQ(fake.File("/var/lib/pelmor/tls/key.pem"), "KEY");
  // The mode has to be set on an existing file too; keeping the old 0644 would leave the new key
  // readable by all.
  EXPECT_EQ(fake.Mode("/var/lib/pelmor/tls/key.pem"), 0600u);
  EXPECT_EQ(fake.Mode("/var/lib/pelmor/tls/fullchain.pem"), 0644u);
  EXPECT_EQ(testing::CallVerb(fake, "cert.read").payload, R"("CERT")");
  EXPECT_TRUE(fake.runner.Verify());
}

TEST(SystemVerbsTest, CertificateWriteStopsAtAFailedKeyWrite) {
  testing::FakeExecutor fake;
  // The key is written before the certificate, so when it fails the verb stops and no new
  // certificate stands beside a key that does not match it. No sync is scripted, as there is
  // nothing complete to flush.
  fake.FailWrite("/var/lib/pelmor/tls/key.pem", base::Error("no space left on device"));
  fake.runner.Expect({"mkdir", "-p", "/var/lib/pelmor/tls"});
  EXPECT_EQ(testing::CallVerb(fake, "cert.write", R"({"cert":"CERT","key":"KEY"})").error,
            "no space left on device");
  EXPECT_EQ(fake.File("/var/lib/pelmor/tls/fullchain.pem"), std::nullopt);
  EXPECT_TRUE(fake.runner.Verify());
}

TEST(SystemVerbsTest, DeadmanEpisodeIsHandedOutOnce) {
  testing::TempDir dir;
  const std::string path = dir.Path("last-episode.json");
  // A missing file is the normal case and gives a result with `found` false, not an error.
  EXPECT_FALSE(internal::TakeLastEpisode(path)->found);
  dir.WriteFile("last-episode.json",
                R"({"since":"2026-01-02T03:04:05Z","until":"2026-01-02T04:04:05Z","reboots":2})");
  auto first = internal::TakeLastEpisode(path);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->found);
  EXPECT_EQ(first->episode.reboots, 2);
  // Taking the episode uses up the file, so it is reported once and a second call finds nothing.
  EXPECT_FALSE(internal::TakeLastEpisode(path)->found);
  // A file that cannot be parsed is used up as well: it gives one error, and the next call is back
  // to "nothing found" instead of failing for good.
  dir.WriteFile("last-episode.json", "{broken");
  auto broken = internal::TakeLastEpisode(path);
  ASSERT_FALSE(broken);
  EXPECT_THAT(broken.error().message(), ::testing::StartsWith("deadman.episode: " + path + ": "));
  EXPECT_FALSE(internal::TakeLastEpisode(path)->found);
}

TEST(PathsTest, MountPointsUnitNamesAndPaths) {
  testing::FakeExecutor fake;
  // mountinfo writes a space in a path as the octal escape \040, so the entry must be unescaped
  // before it is compared.
  fake.AddFile("/proc/self/mountinfo", "1 0 0:1 / / rw - x x\n2 1 0:2 / /mnt/my\\040disk rw - x y");
  EXPECT_TRUE(internal::IsMountPoint(fake, "/mnt/my disk"));
  // The comparison is exact: a trailing slash makes it another path, so callers must pass the path
  // without one.
  EXPECT_FALSE(internal::IsMountPoint(fake, "/mnt/my disk/"));
  // Only a backslash with three octal digits is an escape. \999 has no octal digits and \04 is one
  // digit short, so both stay as they are, while \011 below is octal for 9, the tab.
  EXPECT_EQ(internal::UnescapeMountPath("a\\999b\\04"), "a\\999b\\04");
  EXPECT_EQ(internal::UnescapeMountPath("tab\\011x"), "tab\tx");
  for (std::string_view ok : {"home-assistant", "a.b"}) {
    EXPECT_TRUE(internal::SafeUnitName(ok)) << ok;
  }
  // A single dot inside a name is fine, but two in a row are refused even in the middle, as are
  // separators and blanks. A leading dash could be read as an option by a command.
  for (std::string_view bad : {"", ".", "..", "a/b", "a\\b", "a..b", "-x", "a b", "a\tb"}) {
    EXPECT_EQ(base::MessageOf(internal::SafeUnitName(bad)),
              "app: unsafe unit filename " + base::Quote(bad));
  }
  EXPECT_EQ(internal::ManifestPath("mealie"), "/var/lib/pelmor/.apps/mealie.json");
  EXPECT_EQ(internal::ResPath("r0").value(), "/run/pelmor/drbd.d/r0.res");
  // Resource names are stricter than unit names: "r.0" is refused although "a.b" passes above. The
  // text comes from ResourceNameRule, so both places give the same reason.
  for (std::string_view bad : {"../r0", "-x", "", "r0/x", "r.0"}) {
    EXPECT_EQ(internal::ResPath(bad).error().message(), nodestorage::ResourceNameRule(bad)) << bad;
  }
  // Unset, empty, unreadable, zero and negative values all fall back to the default, here 7 s, so
  // a bad setting cannot give a zero or negative duration. Fractions count: 1.5h is 90 minutes.
  EXPECT_EQ(internal::DurationEnv(std::nullopt, 7s), 7s);
  EXPECT_EQ(internal::DurationEnv("0s", 7s), 7s);
  EXPECT_EQ(internal::DurationEnv("-5m", 7s), 7s);
  EXPECT_EQ(internal::DurationEnv("", 7s), 7s);
  EXPECT_EQ(internal::DurationEnv("soon", 7s), 7s);
  EXPECT_EQ(internal::DurationEnv("1.5h", 7s), 90min);
  EXPECT_EQ(internal::DurationEnv("15s", 7s), 15s);
}

TEST(RunCheckedTest, CommandErrorText) {
  testing::FakeExecutor fake;
  fake.runner.Expect({"false", "a", "b"}).ExitCode(3).Output("  it failed \n");
  fake.runner.Expect({"quiet"}).ExitCode(1);
  auto run = MakeRunChecked(base::Context::Background(), fake);
  // The text is the command with its arguments, the exit status and the trimmed output.
  EXPECT_EQ(base::MessageOf(run("false", {"a", "b"})), "false a b: exit status 3: it failed");
  // Without output the last part is dropped with its colon. The blank after the command name stays
  // even when there are no arguments, and the comparison includes it.
  EXPECT_EQ(base::MessageOf(run("quiet", {})), "quiet : exit status 1");
}

}  // namespace
}  // namespace pelmor::guestagent
