/*
 * Starts the warden service, first replacing its program with a copy of the agent when the caller
 * asks to converge and their digests differ. StartWarden leaves a running service alone, repairs
 * what an interrupted swap left behind, then either swaps or simply starts. A swap works through
 * two files beside the program: ".next" receives the new copy, and ".prev" keeps the old one until
 * the new one has started. If that start fails, ".prev" is moved back and started instead.
 */
#include "agent/host/warden_program.h"

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "base/crypto/sha256.h"
#include "shared/atomicfile/atomicfile.h"

namespace pelmor::host {
namespace {

bool exists(const std::string& path) { return std::ifstream(path).good(); }

base::Status renameFile(const std::string& from, const std::string& to) {
  if (std::rename(from.c_str(), to.c_str()) != 0) {
    // Taken before the message is formatted, since later calls may change errno.
    base::Error cause = base::Error::FromErrno(errno);
    return base::Fail(
        base::Error::Wrapping(fmt::format("rename {} {}: {}", from, to, cause), {cause}));
  }
  return {};
}

// A file that is already gone counts as removed.
base::Status removeFile(const std::string& path) {
  if (std::remove(path.c_str()) != 0 && errno != ENOENT) {
    return base::Fail(base::Error::FromErrno(errno, "remove", path));
  }
  return {};
}

base::Result<std::string> readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Fail(base::Error::FromErrno(errno, "open", path));
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The SHA-256 digest of the whole file.
base::Result<std::string> fileHash(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Fail(base::Error::FromErrno(errno, "open", path));
  crypto::Sha256Hasher h;
  char buf[1 << 16];
  // The last read usually comes up short and fails the stream, so gcount decides whether bytes
  // remain to hash: a 70000-byte file gives 65536, then 4464, then 0.
  while (in.read(buf, sizeof(buf)) || in.gcount() > 0) {
    h.Update(std::string_view(buf, static_cast<std::size_t>(in.gcount())));
  }
  // End of file also stops the loop; only badbit marks a real read error.
  if (in.bad()) return base::Fail(base::Error::FromErrno(errno, "read", path));
  return h.Finish();
}

base::Result<bool> sameFile(const std::string& a, const std::string& b) {
  auto ha = fileHash(a);
  if (!ha) return base::Fail(ha.error());
  auto hb = fileHash(b);
  if (!hb) return base::Fail(hb.error());
  return *ha == *hb;
}

base::Status installFile(const std::string& from, const std::string& to) {
  auto data = readAll(from);
  if (!data) return base::Fail(data.error());
  return atomicfile::Write(to, *data, 0755, 0755);
}

base::Status swapWarden(const base::Context& ctx, platform::ServiceControl& sc,
                        const WardenPrograms& p, const base::Logf& logf) {
  const std::string next = p.warden + ".next";
  const std::string prev = p.warden + ".prev";
  logf("update: the warden is a copy of an older agent; replacing it");
  // The copy is made while the old program is still in place, so a failure here costs the update
  // and not the warden.
  if (base::Status s = installFile(p.agent, next); !s) {
    logf("update: copying the agent for the warden: {}; starting the old one", s.error());
    return platform::StartService(ctx, sc, kWardenService);
  }
  if (base::Status s = renameFile(p.warden, prev); !s) {
    (void)removeFile(next);
    return base::Fail(base::Wrapf(s.error(), "moving the old warden aside"));
  }
  // Between the two renames no program stands at the warden's path. If the process ends here, the
  // ".prev" file is what the next StartWarden recovers from.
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
  // The path was cleared above because std::rename on Windows does not replace an existing file.
  if (base::Status s = renameFile(prev, p.warden); !s) {
    return base::Fail(base::Error::Wrapping(
        fmt::format("the new warden did not start ({}), and the old one could not be put back: {}",
                    why, s.error()),
        {s.error()}));
  }
  // After a rollback the caller gets the result of the old warden's start; the failed update shows
  // only in the log.
  return platform::StartService(ctx, sc, kWardenService);
}

}  // namespace

base::Status StartWarden(const base::Context& ctx, bool converge, platform::ServiceControl& sc,
                         const WardenPrograms& programs, const base::Logf& logf) {
  // A failed query is not taken as running: the code goes on and tries to start the service.
  if (auto running = platform::ServiceRunning(sc, kWardenService); running && *running) return {};
  const std::string prev = programs.warden + ".prev";
  if (exists(prev)) {
    // A ".prev" with no program beside it means that a swap stopped between its renames, so it
    // goes back. With a program in place it is only a leftover and is removed.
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
