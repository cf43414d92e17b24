/*
 * Three verbs take a new set of programs from arrival to trial. Staging appends chunks to a .part
 * file, checks its SHA-256 and renames it to .next; testing runs the named .next files with
 * --test-launch; activating writes RELEASE.next and the .update markers, then schedules the
 * agent's restart. HandleBin decodes the payload and hands it to one of them. Progress between
 * requests lives in those files, plus one process-wide digest of the chunks, so testing and
 * activating look for the .next files again. The committed programs are not touched here:
 * BinCommit renames over them after the trial.
 */
#include "agent/guestagent/units/bin_push.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <vector>

#include "agent/guestagent/client/records_push.h"
#include "agent/guestagent/units/bin_files.h"
#include "agent/guestagent/units/stage_digest.h"
#include "base/crypto/hex.h"
#include "base/crypto/sha256.h"
#include "base/quote.h"
#include "base/strings.h"

namespace pelmor::guestagent {

namespace {

using namespace std::chrono_literals;
using internal::binPath;
using internal::runPath;

// Names become part of file paths, so each verb passes them through this exact match before
// building a path from them.
bool isBinName(std::string_view name) {
  return std::find(kBinNames.begin(), kBinNames.end(), name) != kBinNames.end();
}

// The file's SHA-256 in lower-case hex.
base::Result<std::string> fileSHA256(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::Error::FromErrno(errno, "open", path));
  crypto::Sha256Hasher hasher;
  std::vector<char> buffer(1 << 20);
  while (true) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    // A signal may interrupt the read before any byte arrives; the same read is simply tried
    // again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // The error is built before the close, which may overwrite errno.
      base::Error error = base::Error::FromErrno(errno, "read", path);
      ::close(fd);
      return base::Fail(error);
    }
    if (n == 0) break;
    hasher.Update(std::string_view(buffer.data(), static_cast<size_t>(n)));
  }
  ::close(fd);
  return crypto::HexEncode(hasher.Finish());
}

// The file's size, or -1 when it cannot be examined.
int64_t fileSize(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

// One digest for the agent's life: chunks of one stage arrive as separate requests.
StageDigest& stageDigest() {
  // Built on first use and blank again after an agent restart; a stage continued across one has
  // its file read back instead.
  static StageDigest digest;
  return digest;
}

base::Status stageChunk(const BinDirs& dirs, BinChunk& chunk) {
  if (!isBinName(chunk.name)) {
    return base::Fail(base::Errorf("bin.stage: {} is not a binary this guest can be dressed with",
                                   base::Quote(chunk.name)));
  }
  if (base::Status made = internal::makeDir(dirs.bin); !made) return made;
  const std::string part = binPath(dirs, chunk.name + ".part");
  // Taken before the write, so the digest learns where this chunk begins in the file. Chunk 0
  // truncates and begins at 0. If chunk 0 held 3 bytes and the file has 4 by now, chunk 1 is added
  // with 4 and the difference shows. A missing file gives -1.
  const int64_t before = chunk.seq == 0 ? 0 : fileSize(part);
  // This view points into chunk.data and must not be used once the bytes are moved into the digest
  // below.
  const std::string_view data(reinterpret_cast<const char*>(chunk.data.data()), chunk.data.size());
  if (base::Status written = internal::writeChunk(part, data, chunk.seq == 0); !written) {
    return written;
  }
  // Only chunks that reached the file are added; a failed write has returned above.
  stageDigest().Add(chunk.name, chunk.seq, before, std::move(chunk.data));
  if (!chunk.last) return {};
  if (chunk.sha256.empty()) {
    ::unlink(part.c_str());
    return base::Fail(base::Error("bin.stage: the last chunk names no sha256"));
  }
  // No value means the running digest cannot answer for a file of this size, and the whole file is
  // hashed from disk. That costs a second read but gives the digest of what is really there.
  std::optional<std::string> hashed = stageDigest().Finish(chunk.name, fileSize(part));
  base::Result<std::string> digest = hashed ? base::Result<std::string>(*hashed) : fileSHA256(part);
  if (!digest) {
    ::unlink(part.c_str());
    return base::Fail(digest.error());
  }
  // Compared as text: HexEncode yields lower case, so the same digest sent in upper case is
  // refused.
  if (*digest != chunk.sha256) {
    ::unlink(part.c_str());
    return base::Fail(
        base::Errorf("bin.stage: {}: sha256 {}, want {}", chunk.name, *digest, chunk.sha256));
  }
  // Flushed before the rename, so that a staged file is whole whenever it exists.
  if (base::Status ready = internal::makeExecutableAndSync(part); !ready) {
    ::unlink(part.c_str());
    return ready;
  }
  // The rename replaces an older .next in one step. Every failure before it leaves that older
  // stage in place.
  return internal::renameFile(part, binPath(dirs, chunk.name + ".next"));
}

base::Status testLaunch(const base::Context& ctx, Executor& executor, const BinDirs& dirs,
                        const std::vector<std::string>& names) {
  if (names.empty()) return base::Fail(base::Error("bin.test: nothing to test"));
  // All names are checked before the first launch, so a wrong or unstaged name runs nothing and
  // discards nothing.
  for (const std::string& name : names) {
    if (!isBinName(name)) {
      return base::Fail(
          base::Errorf("bin.test: {} is not a binary this guest runs", base::Quote(name)));
    }
    if (base::Status staged = internal::exists(binPath(dirs, name + ".next")); !staged) {
      return base::Fail(base::Wrapf(staged.error(), "bin.test: {} is not staged", name));
    }
  }
  for (const std::string& name : names) {
    // Each program has its own 15 seconds within the request's context, so a set of three can take
    // 45.
    auto [launch, cancel] = base::WithTimeout(ctx, 15s);
    base::RunResult result = executor.Run(launch, binPath(dirs, name + ".next"), {"--test-launch"});
    cancel();
    if (!result.ok()) {
      // One failure drops everything staged, also programs that passed or were not named, so no
      // half-tested set can be activated.
      internal::discardStaged(dirs);
      return base::Fail(base::Error::Wrapping(
          fmt::format("bin.test: {} failed its test launch: {}: {}", name,
                      result.status.error().message(), base::TrimSpace(result.output)),
          {result.status.error()}));
    }
  }
  return {};
}

base::Status activate(Executor& executor, const BinDirs& dirs, const BinActivation& activation) {
  const std::string& release = activation.release;
  // The id is stored as a single line with a newline added, and is refused before any file is
  // written: "v 1", "v/1" and "v\n1" all fail here.
  if (release.empty() || release.find_first_of("/ \n") != std::string::npos) {
    return base::Fail(base::Errorf("bin.activate: bad release id {}", base::Quote(release)));
  }
  if (activation.names.empty()) return base::Fail(base::Error("bin.activate: nothing to activate"));
  for (const std::string& name : activation.names) {
    if (!isBinName(name)) {
      return base::Fail(
          base::Errorf("bin.activate: {} is not a binary this guest runs", base::Quote(name)));
    }
    if (base::Status staged = internal::exists(binPath(dirs, name + ".next")); !staged) {
      return base::Fail(base::Wrapf(staged.error(), "bin.activate: {} is not staged", name));
    }
  }
  // Only the agent's unit is restarted below. Without a staged agent that restart would try
  // nothing.
  if (std::find(activation.names.begin(), activation.names.end(), kAgentName) ==
      activation.names.end()) {
    return base::Fail(base::Errorf(
        "bin.activate: the set does not include {}, whose restart is the trial", kAgentName));
  }
  // The release id and the markers must be on hand before the restart is scheduled, because the
  // starting agent reads them. An error on the way returns with no restart scheduled.
  if (base::Status made = internal::makeDir(dirs.run); !made) return made;
  if (base::Status written = internal::writeSmall(binPath(dirs, "RELEASE.next"), release + "\n");
      !written) {
    return written;
  }
  for (const std::string& name : activation.names) {
    if (base::Status armed = internal::writeSmall(runPath(dirs, name + ".update"), ""); !armed) {
      return armed;
    }
  }
  // Outside this process and this request: the answer reaches the host before the stop.
  const std::vector<std::string> args{"--quiet",
                                      "--collect",
                                      "--on-active=1",
                                      "--timer-property=AccuracySec=100ms",
                                      "systemctl",
                                      "restart",
                                      "pelmor-guest-agent.service"};
  // The background context keeps the end of the request from cancelling the command. It returns
  // once the one-second timer is set, so success means scheduled, not restarted.
  base::RunResult result = executor.Run(base::Context::Background(), "systemd-run", args);
  if (!result.ok()) {
    return base::Fail(base::Error::Wrapping(
        fmt::format("bin.activate: restart pelmor-guest-agent.service: {}: {}",
                    result.status.error().message(), base::TrimSpace(result.output)),
        {result.status.error()}));
  }
  return {};
}

}  // namespace

BinDirs BinDirs::FromEnvironment() {
  BinDirs dirs;
  // A variable that is set but empty keeps the default folder.
  if (const char* bin = std::getenv("PELMOR_BIN_DIR"); bin != nullptr && *bin) dirs.bin = bin;
  if (const char* run = std::getenv("PELMOR_BIN_RUN"); run != nullptr && *run) dirs.run = run;
  return dirs;
}

base::Status HandleBin(const base::Context& ctx, Executor& executor, const BinDirs& dirs,
                       std::string_view verb, const base::RawJson& payload) {
  if (verb == "bin.stage") {
    base::Result<BinChunk> chunk = base::DecodeJson<BinChunk>(payload.text);
    if (!chunk) return base::Fail(chunk.error());
    return stageChunk(dirs, *chunk);
  }
  if (verb == "bin.test") {
    base::Result<BinTest> test = base::DecodeJson<BinTest>(payload.text);
    if (!test) return base::Fail(test.error());
    return testLaunch(ctx, executor, dirs, test->names);
  }
  if (verb == "bin.activate") {
    base::Result<BinActivation> activation = base::DecodeJson<BinActivation>(payload.text);
    if (!activation) return base::Fail(activation.error());
    return activate(executor, dirs, *activation);
  }
  return base::Fail(base::Errorf("guestfirmware: {} is not a bin verb", verb));
}

}  // namespace pelmor::guestagent
