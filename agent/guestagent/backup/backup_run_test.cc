/*
 * Runs the backup against a scripted executor and checks the report together with the commands
 * issued. Prepare sets up one installed app with a data member and a files version, and a Script
 * decides which step fails. One test follows a whole run in detail, a table covers the ways a run
 * can end, and two more tests cover the summary parser and the background job. The job test
 * depends on the order of its steps, because the job's state is reached through free functions and
 * carries over from one call to the next.
 */
#include "agent/guestagent/backup/backup_run.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>

#include "agent/guestagent/backup/backup_job.h"
#include "agent/guestagent/ring/ring_members.h"
#include "agent/guestagent/storage/backup_key.h"
#include "base/strings.h"
#include "base/task_group.h"
#include "testing/guestagent/fake_executor.h"
#include "testing/log_capture.h"

namespace pelmor::guestagent::internal {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The scripted mktemp prints this path, so the secrets files and their removal can be checked by
// exact name.
constexpr char kSecrets[] = "/run/pelmor/backup-secrets.AbCd1234";
constexpr char kMember[] = "/var/lib/pelmor/data/.snapshots/notes-start-20261227T010000Z";
constexpr char kVersion[] = "/var/lib/pelmor/files/.snapshots/notes-clock-20261227T013000Z";

// Puts a status line ahead of the summary, so each test that uses it also shows that other message
// types are skipped.
std::string summary(std::string id, int files, int added) {
  return "{\"message_type\":\"status\",\"percent_done\":1}\n"
         "{\"message_type\":\"summary\",\"snapshot_id\":\"" +
         id + "\",\"total_files_processed\":" + std::to_string(files) +
         ",\"data_added\":" + std::to_string(added) + "}\n";
}

// Whether the restic call runs `step` (the first argument after the common ones).
bool isStep(const std::vector<std::string>& argv, std::string_view step) {
  if (argv.empty() || argv[0] != "restic") return false;
  // The step is found by its place right after --no-cache, so that flag must stay the last of the
  // common arguments. The end is checked before the next element is read.
  auto common = std::ranges::find(argv, "--no-cache");
  return common != argv.end() && common + 1 != argv.end() && *(common + 1) == step;
}

// The defaults describe a run in which everything works; a test changes only the part that is to
// fail.
struct Script {
  std::string check_error;  // output of a failing `cat config`; empty: it works
  std::string init_error;
  std::string data_output = summary("1a2b3c4d", 3, 100);
  bool data_fails = false;
  bool files_mount_fails = false;
  std::string files_output = summary("5e6f7a8b", 2, 50);
  bool retention_fails = false;
};

class BackupRunTest : public ::testing::Test {
 protected:
  void Prepare(const Script& script) {
    fake_ = std::make_unique<testing::FakeExecutor>();
    testing::FakeExecutor& fake = *fake_;
    fake.AddFile("/proc/self/mountinfo",
                 "36 25 0:32 / /var/lib/pelmor rw,relatime shared:1 - btrfs /dev/vdb rw\n");
    // The line break at the end is deliberate: the password file is expected to hold the key
    // without it.
    fake.AddFile(kBackupKeyPath, "household-key\n", 0600);
    // This record makes "notes" an installed app. Without it nothing would be selected and the run
    // would end before its first command.
    fake.AddFile("/var/lib/pelmor/.apps/notes.json", "{}");
    fake.AddDir(kMember);
    fake.AddFile(std::string(kMember) + ".json",
                 R"({"app":"notes","trigger":"start","taken_at":"2026-12-27T01:00:00Z",)"
                 R"("consistency":"quiesced","manifest":"{}"})");
    fake.AddDir(kVersion);
    auto& r = fake.runner;
    // In this fake, Times(0) lets a command run any number of times or not at all. The whole run
    // issues four umounts and still passes Verify.
    r.Expect({"mkdir", "-p", "/run/pelmor"}).Times(0);
    r.ExpectPrefix({"mktemp", "-d", "-p", "/run/pelmor"}).Output(std::string(kSecrets) + "\n");
    r.ExpectPrefix({"rm"}).Times(0);
    r.ExpectPrefix({"umount"}).Times(0);
    r.ExpectPrefix({"cp"}).Times(0);
    r.ExpectPrefix({"mkdir"}).Times(0);
    // Declared ahead of the general mount expectation, which would match the same command.
    if (script.files_mount_fails) {
      r.ExpectPrefix({"mount", "-o", "bind,ro", kVersion}).ExitCode(32).Output("mount: busy");
    }
    r.ExpectPrefix({"mount"}).Times(0);
    r.ExpectPrefix({"sync"}).Times(0);
    // The name is captured by value because the matcher is kept and called long after this lambda
    // has returned.
    auto step = [&r](std::string name) -> testing::ScriptedRunner::Expectation& {
      return r.ExpectMatching(name, [name](const auto& argv) { return isStep(argv, name); });
    };
    if (script.check_error.empty()) {
      step("cat");
    } else {
      step("cat").ExitCode(1).Output(script.check_error);
    }
    if (script.init_error.empty()) {
      step("init").Times(0);
    } else {
      step("init").ExitCode(1).Output(script.init_error);
    }
    step("unlock").Times(0);
    r.ExpectMatching("data backup",
                     [](const auto& argv) {
                       // Both backups have the step "backup" and differ in their tag. The
                       // comparison is with whole arguments, so the path ending in /data does not
                       // count as the tag "data".
                       return isStep(argv, "backup") &&
                              std::ranges::find(argv, "data") != argv.end();
                     })
        .Output(script.data_output)
        .ExitCode(script.data_fails ? 3 : 0)
        .Times(0);
    r.ExpectMatching("files backup",
                     [](const auto& argv) {
                       return isStep(argv, "backup") &&
                              std::ranges::find(argv, "files") != argv.end();
                     })
        .Output(script.files_output)
        .Times(0);
    if (script.retention_fails) {
      step("forget").ExitCode(1).Output("Fatal: unable to create lock");
    } else {
      step("forget").Times(0);
    }
  }

  // The URL carries credentials on purpose: the first test looks for them in the command lines.
  BackupReport Go() {
    return runBackup(base::Context::Background(), *fake_, "http://pelmor:s@10.0.0.1:7791/", "flock",
                     {}, log_.log());
  }

  bool Ran(std::string_view step) {
    auto commands = fake_->runner.Commands();
    return std::ranges::any_of(commands, [step](const auto& argv) { return isStep(argv, step); });
  }
  // Counts data and files backups together: 2 for a full run, 1 when only the data backup was
  // started, 0 when the run stopped before it.
  int Backups() {
    auto commands = fake_->runner.Commands();
    return static_cast<int>(
        std::ranges::count_if(commands, [](const auto& argv) { return isStep(argv, "backup"); }));
  }

  // Prepare replaces the executor, so each case of a table starts with an empty command list.
  std::unique_ptr<testing::FakeExecutor> fake_;
  testing::LogCapture log_;
};

TEST_F(BackupRunTest, AWholeRunAndItsCleanUp) {
  Prepare(Script{});
  testing::FakeExecutor& fake = *fake_;
  BackupReport report = Go();
  EXPECT_EQ(report.error, "");
  EXPECT_EQ(report.snapshot, "1a2b3c4d");
  EXPECT_THAT(report.apps, ElementsAre("notes"));
  EXPECT_EQ(report.files_snapshot, "5e6f7a8b");
  EXPECT_THAT(report.files_areas, ElementsAre("notes"));
  // The sums of both snapshots: 3 + 2 files, and 100 + 50 bytes in the next check.
  EXPECT_EQ(report.files, 5);
  EXPECT_EQ(report.bytes_added, 150);
  EXPECT_TRUE(fake.runner.Verify()) << fake.runner.Verify().error().message();

  // The secrets were written whole with mode 0600, and handed over as files only.
  EXPECT_EQ(fake.File(std::string(kSecrets) + "/password"), "household-key");
  EXPECT_EQ(fake.Mode(std::string(kSecrets) + "/password"), 0600u);
  // The form restic expects, with "rest:" put in front of the URL that was passed in.
  EXPECT_EQ(fake.File(std::string(kSecrets) + "/repository"),
            "rest:http://pelmor:s@10.0.0.1:7791/");
  std::vector<std::vector<std::string>> commands = fake.runner.Commands();
  // Goes through every argument of every command, since command lines can be seen by other
  // processes.
  for (const auto& argv : commands) {
    for (const std::string& arg : argv) EXPECT_THAT(arg, ::testing::Not(HasSubstr("pelmor:s@")));
  }
  // A stale mount is cleared before each bind; the binds go in the order made, then the staging
  // tree, and the secrets last.
  auto at = [&commands](std::vector<std::string> argv) {
    // Gives the index of the first match, or commands.size() when the command never ran.
    return std::ranges::find(commands, argv) - commands.begin();
  };
  const std::string data_dir = std::string(kBackupData) + "/notes";
  const std::string files_dir = std::string(kBackupFiles) + "/notes";
  // Each directory is unmounted twice in a run; the first match is the clearing of a stale mount.
  EXPECT_LT(at({"umount", data_dir}), at({"mount", "-o", "bind,ro", kMember, data_dir}));
  std::vector<size_t> unmounts;
  for (size_t i = 0; i < commands.size(); ++i) {
    if (commands[i] == std::vector<std::string>{"umount", data_dir} ||
        commands[i] == std::vector<std::string>{"umount", files_dir}) {
      unmounts.push_back(i);
    }
  }
  ASSERT_EQ(unmounts.size(), 4u);  // two stale-mount clears, two clean-ups
  // The positions are 0 and 1 for clearing data and files before their mounts, 2 and 3 for the
  // clean-up. The clean-up must begin after the last mount, which is that of the files.
  EXPECT_LT(at({"mount", "-o", "bind,ro", kVersion, files_dir}), unmounts[2]);
  EXPECT_EQ(commands[unmounts[2]].back(), data_dir);
  EXPECT_EQ(commands[unmounts[3]].back(), files_dir);
  // The layout is destroyed before the secrets because it was created after them, so its removal
  // is the last command but one.
  EXPECT_EQ(commands[commands.size() - 2], (std::vector<std::string>{"rm", "-rf", kBackupStaging}));
  EXPECT_EQ(commands.back(), (std::vector<std::string>{"rm", "-rf", kSecrets}));
}

TEST_F(BackupRunTest, ReportsOfTheWaysARunEnds) {
  // The defaults are those of an undisturbed run: no init, two backups, and the retention at the
  // end.
  struct Case {
    std::string name;
    std::function<void(Script&)> change;
    std::string snapshot;
    std::string error;  // a substring, or exactly "" for none
    bool wrong_key = false;
    bool init = false;
    int backups = 2;
    bool retention = true;
  };
  const Case cases[] = {
      {"wrong key: never initialised",
       [](Script& s) { s.check_error = "Fatal: wrong password or no key found"; }, "",
       "the folder holds a backup made with another key", true, false, 0, false},
      {"no repository yet",
       [](Script& s) {
         // These words do not mention a wrong key, so the run takes the repository as missing and
         // initialises it.
         s.check_error = "Fatal: unable to open config file: <config/> does not exist";
       },
       "1a2b3c4d", "", false, true},
      {"check and init both fail",
       [](Script& s) {
         s.check_error = "Fatal: unable to open config file";
         // Both errors must appear, the check's first. The expected text runs across the line
         // break into the init error, which begins with the restic command.
         s.init_error = "server response unexpected: 409 Conflict";
       },
       "", "unable to open config file\nrestic ", false, true, 0, false},
      {"data fails without a summary: nothing further runs",
       [](Script& s) {
         // Without any JSON line the snapshot id stays empty, and that stops the run before the
         // files backup and the retention.
         s.data_output = "Fatal: unable to save snapshot";
         s.data_fails = true;
       },
       "", "Fatal: unable to save snapshot", false, false, 1, false},
      {"data partly fails with a snapshot: the rest goes on",
       [](Script& s) { s.data_fails = true; }, "1a2b3c4d", "exit status 3", false, false, 2, true},
      {"files mount fails: the retention still runs", [](Script& s) { s.files_mount_fails = true; },
       "1a2b3c4d", "your files: mount -o bind,ro", false, false, 1, true},
      {"retention fails", [](Script& s) { s.retention_fails = true; }, "1a2b3c4d",
       "unable to create lock", false, false, 2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Script script;
    if (c.change) c.change(script);
    Prepare(script);
    BackupReport report = Go();
    EXPECT_EQ(report.snapshot, c.snapshot);
    EXPECT_EQ(report.wrong_key, c.wrong_key);
    // Every string contains the empty one, so a case without an error needs an exact comparison.
    if (c.error.empty()) {
      EXPECT_EQ(report.error, "");
    } else {
      EXPECT_THAT(report.error, HasSubstr(c.error));
    }
    // Holds for joined errors too: no line break is left over at the start when only a later step
    // failed.
    EXPECT_EQ(report.error, std::string(base::TrimSpace(report.error)));
    EXPECT_EQ(Ran("init"), c.init);
    EXPECT_EQ(Backups(), c.backups);
    EXPECT_EQ(Ran("forget"), c.retention);
    // However the run ends, early or late, removing the secrets is its last command.
    EXPECT_EQ(fake_->runner.Commands().back(), (std::vector<std::string>{"rm", "-rf", kSecrets}));
    EXPECT_THAT(fake_->runner.Unexpected(), ::testing::IsEmpty());
  }
}

TEST(BackupSummaryTest, TheLastSummaryLineWins) {
  EXPECT_EQ(backupSummary("").snapshot, "");
  // Mixes in a line that is not JSON, a message_type of the wrong type, and a status line after
  // the last summary. None of them may disturb or clear what was read, and "bbbb" replaces "aaaa".
  BackupSummary read =
      backupSummary("not json\n" + summary("aaaa", 1, 2) + "{\"message_type\":3}\n" +
                    summary("bbbb", 5, 7) + "{\"message_type\":\"status\"}");
  EXPECT_EQ(read.snapshot, "bbbb");
  EXPECT_EQ(read.files, 5);
  EXPECT_EQ(read.added, 7);
}

TEST(BackupJobTest, RefusesBadRequestsAndHandsTheReportOutOnce) {
  testing::FakeExecutor fake;
  testing::LogCapture log;
  base::TaskGroup tasks;
  DaemonJobs jobs{base::Context::Background(), tasks};
  auto plain = [](std::string repository) {
    BackupRequest made;
    made.repository = std::move(repository);
    return made;
  };
  for (std::string repository : {"ftp://x/", "HTTP://x/", "rest:http://x/", ""}) {
    auto refused = startBackup(fake, plain(repository), log.log(), jobs);
    ASSERT_FALSE(refused) << repository;
    EXPECT_THAT(refused.error().message(),
                ::testing::StartsWith("data.backup: the repository is not a REST URL: "));
  }
  // A refusal never shows the store's credentials.
  auto hidden = startBackup(fake, plain("ftp://pelmor:secret@h/"), log.log(), jobs);
  // The user name and password are cut out, while the rest of the URL stays readable in the
  // message.
  EXPECT_EQ(hidden.error().message(),
            "data.backup: the repository is not a REST URL: \"ftp://h/\"");
  // Two dots are refused anywhere in a name, so "x..y" fails although it is a single path element.
  for (std::string name : {"", ".", "a/b", "a\\b", "..", "x..y"}) {
    BackupRequest bad = plain("http://h/");
    bad.host[name] = {};
    auto refused = startBackup(fake, bad, log.log(), jobs);
    ASSERT_FALSE(refused) << name;
    EXPECT_THAT(refused.error().message(), HasSubstr("data.backup: unsafe host fact name"));
  }

  // Nothing installed: the run ends at once with the empty report.
  EXPECT_EQ(startBackup(fake, plain("http://h/"), log.log(), jobs), true);
  std::optional<BackupReport> report;
  // Polls for about five seconds at most, 500 times 10 milliseconds, since the job runs in the
  // background.
  for (int i = 0; i < 500 && !report; ++i) {
    // Refused with false both while the job runs and while its finished report waits to be
    // collected, so the answer does not depend on timing.
    EXPECT_EQ(startBackup(fake, plain("http://h/"), log.log(), jobs), false);
    // Reading the result also takes the report away, so it has to be kept in `report` at once.
    BackupState state = backupResult();
    if (state.report) {
      EXPECT_FALSE(state.running);
      report = state.report;
    } else {
      base::Context::Background().WaitFor(std::chrono::milliseconds(10));
    }
  }
  ASSERT_TRUE(report);
  // Only the two counters are written; empty strings, empty lists and the unset wrong-key flag do
  // not appear.
  EXPECT_EQ(*base::EncodeJson(*report), R"({"files":0,"bytesAdded":0})");
  // A second read finds no report, which shows that it is handed out once.
  EXPECT_EQ(*base::EncodeJson(backupResult()), R"({"running":false})");
  EXPECT_TRUE(fake.runner.Commands().empty());
  // Taken: a new job may start.
  EXPECT_EQ(startBackup(fake, plain("https://h/"), log.log(), jobs), true);
  // Waits for the second job and takes its report, so no finished report is left behind in the
  // shared state when the test ends.
  for (int i = 0; i < 500 && !backupResult().report; ++i) {
    base::Context::Background().WaitFor(std::chrono::milliseconds(10));
  }
}

}  // namespace
}  // namespace pelmor::guestagent::internal
