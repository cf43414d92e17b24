#include "agent/host/service/warden_program.h"

#include <chrono>
#include <filesystem>
#include <thread>

#include "agent/host/service/install_files.h"
#include "base/crypto/sha256.h"
#include "base/read_file.h"
#include "shared/atomicfile/atomicfile.h"

namespace pelmor::host {
namespace {

// Programs are read whole to be copied and compared; they are far larger than records.
constexpr size_t kProgramLimit = size_t{1} << 30;

// How long a program is given to be let go: Windows holds the file of a program whose process is
// still leaving, which it may be for a moment after its service reads stopped.
constexpr auto kLetGoBound = std::chrono::seconds(5);
constexpr auto kLetGoRetry = std::chrono::milliseconds(100);

// The system's own file calls: on Windows a rename replaces its target (as on Linux) and waits a
// moment for a reader to let go, and names are passed as UTF-16.
atomicfile::internal::Filesystem& files() { return atomicfile::internal::systemFilesystem(); }

bool exists(const std::string& path) {
  base::Result<atomicfile::internal::Filesystem::Kind> kind = files().kindOf(path, true);
  return kind && *kind != atomicfile::internal::Filesystem::Kind::kMissing;
}

// Renames and flushes the folder, so that a power loss after the swap cannot bring back the
// state before it (or lose both programs).
base::Status renameFile(const std::string& from, const std::string& to) {
  if (base::Status s = files().rename(from, to); !s) return s;
  std::string folder = std::filesystem::path(to).parent_path().string();
  return atomicfile::SyncDir(folder.empty() ? "." : folder);
}

// A missing file is removed already; one still held is tried again until kLetGoBound.
base::Status removeFile(const std::string& path) {
  const auto deadline = std::chrono::steady_clock::now() + kLetGoBound;
  for (;;) {
    base::Status removed = files().remove(path);
    if (removed || removed.error().IsNotExist()) return {};
    if (!removed.error().IsPermission() || std::chrono::steady_clock::now() >= deadline) {
      return removed;
    }
    std::this_thread::sleep_for(kLetGoRetry);
  }
}

// The SHA-256 digest of the whole file.
base::Result<std::string> fileHash(const std::string& path) {
  base::Result<std::string> data = base::ReadFile(path, kProgramLimit);
  if (!data) return base::Fail(data.error());
  crypto::Sha256Hasher h;
  h.Update(*data);
  return h.Finish();
}

base::Result<bool> sameFile(const std::string& a, const std::string& b) {
  auto ha = fileHash(a);
  if (!ha) return base::Fail(ha.error());
  auto hb = fileHash(b);
  if (!hb) return base::Fail(hb.error());
  return *ha == *hb;
}

base::Status swapWarden(const base::Context& ctx, platform::ServiceControl& sc,
                        const WardenPrograms& p, const base::Logf& logf) {
  const std::string next = p.warden + ".next";
  const std::string prev = p.warden + ".prev";
  logf("update: the warden is a copy of an older agent; replacing it");
  if (base::Status s = installFile(p.agent, next, 0755); !s) {
    logf("update: copying the agent for the warden: {}; starting the old one", s.error());
    return platform::StartService(ctx, sc, kWardenService);
  }
  if (base::Status s = renameFile(p.warden, prev); !s) {
    (void)removeFile(next);
    return base::Fail(base::Wrapf(s.error(), "moving the old warden aside"));
  }
  if (base::Status s = renameFile(next, p.warden); !s) {
    (void)renameFile(prev, p.warden);
    return base::Fail(base::Wrapf(s.error(), "placing the new warden"));
  }
  base::Status started = platform::StartService(ctx, sc, kWardenService);
  if (started) {
    (void)removeFile(prev);
    return {};
  }
  const base::Error why = started.error();
  logf("update: the new warden did not start ({}); putting the old one back", why);
  // No patience of our own, so the stop's default bound: a warden that stopped while starting
  // returns at once, one the service manager restarted is stopped before its program goes.
  if (base::Status s = platform::StopService(ctx, sc, kWardenService, base::Duration::zero(), logf);
      !s) {
    logf("update: stopping the new warden: {}", s.error());
  }
  if (base::Status s = removeFile(p.warden); !s) {
    return base::Fail(base::Error::Wrapping(
        fmt::format("the new warden did not start ({}), and it could not be removed: {}", why,
                    s.error()),
        {s.error()}));
  }
  if (base::Status s = renameFile(prev, p.warden); !s) {
    return base::Fail(base::Error::Wrapping(
        fmt::format("the new warden did not start ({}), and the old one could not be put back: {}",
                    why, s.error()),
        {s.error()}));
  }
  return platform::StartService(ctx, sc, kWardenService);
}

}  // namespace

base::Status StartWarden(const base::Context& ctx, bool converge, platform::ServiceControl& sc,
                         const WardenPrograms& programs, const base::Logf& logf) {
  if (auto running = platform::ServiceRunning(sc, kWardenService); running && *running) return {};
  const std::string prev = programs.warden + ".prev";
  if (exists(prev)) {
    if (!exists(programs.warden)) {
      if (base::Status s = renameFile(prev, programs.warden); !s) {
        return base::Fail(base::Wrapf(s.error(), "putting the warden back"));
      }
    } else {
      (void)removeFile(prev);
    }
  }
  if (converge) {
    base::Result<bool> same = sameFile(programs.agent, programs.warden);
    if (!same) {
      logf("update: comparing the warden with the agent: {}; starting it as it is", same.error());
    } else if (!*same) {
      return swapWarden(ctx, sc, programs, logf);
    }
  }
  return platform::StartService(ctx, sc, kWardenService);
}

}  // namespace pelmor::host
