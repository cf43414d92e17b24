// The files tier tests' volume: files areas, versions named at any time, and an executor that
// fails the commands or writes a test names.
#pragma once

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "agent/guestagent/apps/app_records.h"
#include "agent/guestagent/core/paths.h"
#include "agent/guestagent/files/file_versions.h"
#include "agent/guestagent/ring/ring_snapshot.h"
#include "base/json.h"
#include "shared/manifest/snapshot.h"
#include "tests/ring_volume/ring_fixture.h"

namespace pelmor::guestagent::internal {

// The operating system's executor, with failures a test plants: a command whose argument vector
// begins with a prefix fails after `after` calls that succeed, `times` times (0: ever after); a
// write of a path ending in a suffix fails. It records every command.
class FailingOs : public OsExecutor {
 public:
  struct Failure {
    std::vector<std::string> prefix;
    int times = 0;
    int after = 0;
    int seen = 0;
  };
  std::vector<Failure> failures;
  std::string failing_write_suffix;
  std::vector<std::vector<std::string>> commands;

  base::RunResult Run(const base::Context& ctx, const std::string& program,
                      const std::vector<std::string>& args) override {
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    commands.push_back(argv);
    for (Failure& failure : failures) {
      if (argv.size() < failure.prefix.size() ||
          !std::equal(failure.prefix.begin(), failure.prefix.end(), argv.begin())) {
        continue;
      }
      const int call = failure.seen++;
      if (call < failure.after) continue;
      if (failure.times > 0 && call >= failure.after + failure.times) continue;
      base::RunResult failed;
      failed.output = "planted failure\n";
      failed.status = base::Fail(base::Error("exit status 1"));
      return failed;
    }
    return OsExecutor::Run(ctx, program, args);
  }

  base::Status ReplaceFile(const std::string& path, std::string_view data, mode_t mode) override {
    if (!failing_write_suffix.empty() && path.ends_with(failing_write_suffix)) {
      return base::Fail(base::Error("write " + path + ": no space left on device"));
    }
    return OsExecutor::ReplaceFile(path, data, mode);
  }
};

class FilesVolume : public RingVolume {
 public:
  // A version of the app's files area named at `at`, with its sidecar.
  std::string TakeVersion(std::string_view app, base::Time at, bool backed_up = false,
                          std::string_view trigger = "clock") {
    std::filesystem::create_directories(kFilesVersionsDir);
    const std::string path = std::string(kFilesVersionsDir) + "/" +
                             LastElement(manifest::SnapshotMember(app, trigger, at));
    manifest::SnapshotMeta meta;
    meta.app = std::string(app);
    meta.trigger = std::string(trigger);
    meta.taken_at = at;
    meta.consistency = "crash";
    meta.backed_up = backed_up;
    base::Status taken =
        takeSnapshot(ctx_, os_, run_, Area("files", app), path, *base::EncodeJson(meta));
    EXPECT_TRUE(taken) << taken.error().message();
    return path;
  }

  std::vector<std::string> Listed() {
    auto names = os_.ListDir(kFilesVersionsDir);
    return names ? *names : std::vector<std::string>{};
  }
};

}  // namespace pelmor::guestagent::internal
