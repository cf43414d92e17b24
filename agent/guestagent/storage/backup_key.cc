/*
 * Hands out the household's backup key, minting it when the data volume has none. Under the
 * process-wide lock, backupKey checks the mount and looks for the key file; if it is missing, a
 * random key is written to a temporary file, linked to its final name and synced, and a process
 * that loses the race reads the winner's key instead. backupKeyState adds the saved mark, and the
 * verb wraps both for the host.
 */
#include "agent/guestagent/storage/backup_key.h"

#include <cctype>

#include "agent/guestagent/core/paths.h"
#include "base/crypto/base32.h"
#include "base/crypto/hex.h"
#include "base/crypto/random.h"
#include "base/process.h"
#include "base/strings.h"

namespace pelmor::guestagent::internal {

namespace {

// "<error>: <trimmed output>", the wording of the key's own commands.
base::Error commandFailed(std::string_view prefix, const base::RunResult& result) {
  // Takes the error out of the result, so it may be called only for a command that failed.
  const base::Error& cause = result.status.error();
  std::string message = prefix.empty() ? std::string() : std::string(prefix) + ": ";
  message += cause.message() + ": " + std::string(base::TrimSpace(result.output));
  return base::Error::Wrapping(std::move(message), {cause});
}

// 20 random bytes in lower-case base32, cut into 8 groups of 4 joined by "-".
base::Result<std::string> mintKeyText() {
  base::Result<std::string> random = crypto::RandomBytes(20);
  if (!random) return base::Fail(random.error());
  std::string encoded = crypto::kBase32RawStd.Encode(*random);
  std::string key;
  // 20 bytes are 160 bits, which base32 writes as 32 characters; a dash before every fourth index
  // except 0 adds 7, giving 39.
  for (size_t i = 0; i < encoded.size(); ++i) {
    if (i > 0 && i % 4 == 0) key += '-';
    key += static_cast<char>(std::tolower(static_cast<unsigned char>(encoded[i])));
  }
  return key;
}

base::Result<std::string> readKey(Executor& executor) {
  base::Result<std::string> text = executor.ReadFile(kBackupKeyPath);
  if (!text) return base::Fail(text.error());
  std::string_view key = base::TrimSpace(*text);
  // An empty key file is an error, not a reason to mint, so an existing file is never replaced
  // here.
  if (key.empty()) return base::Fail(base::Errorf("{} is empty", kBackupKeyPath));
  return std::string(key);
}

base::Status syncVolume(const base::Context& ctx, Executor& executor) {
  // With -f, sync flushes the whole file system that holds the volume's path, including the new
  // directory entry.
  base::RunResult synced = executor.Run(ctx, "sync", {"-f", kDataVolume});
  if (!synced.ok()) return base::Fail(commandFailed("sync", synced));
  return {};
}

enum class Placed { kOurs, kTheirs };

// The key goes whole into a private file of its own on the volume, flushed, and is then linked
// into place; a link never replaces, so when another process minted first its key stays and
// ours is dropped. A failure leaves no key file behind.
base::Result<Placed> placeKey(const base::Context& ctx, Executor& executor,
                              const std::string& key) {
  // The random suffix keeps processes minting at the same time from writing to each other's
  // temporary file.
  base::Result<std::string> suffix = crypto::RandomBytes(8);
  if (!suffix) return base::Fail(suffix.error());
  const std::string temporary =
      std::string(kBackupKeyPath) + "." + crypto::HexEncode(*suffix) + ".new";
  // The cleanup must run even when the request was cancelled, or a second file holding the key
  // text would stay on the volume.
  const base::Context unstoppable = base::WithoutCancel(ctx);
  base::Status written = executor.ReplaceFile(temporary, key + "\n", 0600);
  base::RunResult linked;
  // With -T the target is taken as the exact name, never as a folder to link into; without -f, ln
  // fails if the name exists.
  if (written) linked = executor.Run(ctx, "ln", {"-T", temporary, kBackupKeyPath});
  (void)executor.Run(unstoppable, "rm", {"-f", temporary});
  if (!written) return base::Fail(written.error());
  if (linked.ok()) return Placed::kOurs;
  // The link failed but a key is in place, so another process won; only a failure with no key
  // there is reported.
  if (executor.Stat(kBackupKeyPath).has_value()) return Placed::kTheirs;
  return base::Fail(commandFailed("", linked));
}

}  // namespace

base::Result<std::string> backupKey(const base::Context& ctx, Executor& executor,
                                    const base::Logf& log) {
  std::lock_guard lock(backupKeyMu);
  // On an unmounted volume the key would land in the folder underneath, hidden as soon as the
  // volume is mounted.
  if (!IsMountPoint(executor, kDataVolume)) {
    return base::Fail(base::Error("the data volume is not mounted here"));
  }
  base::Result<FileInfo> found = executor.Stat(kBackupKeyPath);
  if (found) return readKey(executor);
  // Only a definite "not there" leads to minting; any other failure may hide an existing key.
  if (!found.error().IsNotExist()) return base::Fail(found.error());

  base::Result<std::string> key = mintKeyText();
  if (!key) return base::Fail(key.error());
  base::Result<Placed> placed = placeKey(ctx, executor, *key);
  if (!placed) return base::Fail(placed.error());
  if (*placed == Placed::kTheirs) return readKey(executor);
  // Synced before the key is returned, so a caller does not start using a key that a crash could
  // still lose.
  if (base::Status synced = syncVolume(ctx, executor); !synced) return base::Fail(synced.error());
  log("backup: minted the household's repository key");
  return *key;
}

base::Result<BackupKey> backupKeyState(const base::Context& ctx, Executor& executor,
                                       const base::Logf& log, bool mark_saved) {
  // The key is obtained first, so the saved mark is not set when there is no key to save.
  base::Result<std::string> key = backupKey(ctx, executor, log);
  if (!key) return base::Fail(key.error());
  if (mark_saved) {
    base::RunResult touched = executor.Run(ctx, "touch", {kBackupKeySavedPath});
    if (!touched.ok()) return base::Fail(commandFailed("", touched));
    if (base::Status synced = syncVolume(ctx, executor); !synced) {
      return base::Fail(synced.error());
    }
  }
  // The mark is the file's mere presence; if it cannot be examined, the key is reported as not
  // saved.
  return BackupKey{*key, executor.Stat(kBackupKeySavedPath).has_value()};
}

guestfirmware::Outcome DataBackupKey(const VerbCall& call) {
  // An absent payload asks for the key alone.
  BackupKeyRequest request;
  if (!base::TrimSpace(call.payload.text).empty()) {
    auto decoded = base::DecodeJson<BackupKeyRequest>(call.payload.text);
    // A malformed payload ends the verb before a key is read or minted.
    if (!decoded) return guestfirmware::Outcome::Failed(decoded.error());
    request = *decoded;
  }
  return guestfirmware::Outcome::From(
      backupKeyState(call.ctx, call.executor, call.log, request.saved));
}

}  // namespace pelmor::guestagent::internal
