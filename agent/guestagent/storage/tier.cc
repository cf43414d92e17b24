/*
 * Brings one tier of the data volume into use: buildTier probes the disk for LUKS, opens it if
 * needed, activates the volume group and returns early when both logical volumes are there.
 * Otherwise it makes what is missing, from the inside of the stack outwards: encryption, physical
 * volume, group, data volume, metadata volume. Secrets reach cryptsetup through two files under
 * /run/pelmor, and scope guards remove them on success, failure and stop alike. The order of
 * probing, opening and activating matters, because a group inside LUKS cannot be seen until its
 * mapping is open.
 */
#include "agent/guestagent/storage/tier.h"

#include <sys/stat.h>

#include <functional>
#include <vector>

#include "base/base64.h"
#include "base/crypto/random.h"
#include "base/json.h"
#include "base/parse_int.h"
#include "base/process.h"
#include "base/quote.h"
#include "base/strings.h"

namespace pelmor::guestagent::internal {

namespace {

// 16777216 bytes, the length provablyBlank asks head for and then insists on getting back.
constexpr int64_t kBlankBytes = 16 * 1024 * 1024;
// The same size for the error messages; it must change together with kBlankBytes.
constexpr int kBlankMiB = 16;

// Token 0 of the header: the passphrase in the clear, so the node opens its own volume at every
// boot with no one to type it.
struct ClearToken {
  // LUKS2 requires keyslots and type in every token. The passphrase is a field of this token
  // type's own.
  std::vector<std::string> keyslots;
  std::string pelmor_passphrase;
  std::string type;
};
PELMOR_JSON_FIELDS(ClearToken, (keyslots, "keyslots"), (pelmor_passphrase, "pelmor_passphrase"),
                   (type, "type"));

// Removes a private file whatever else happens: a stop must not leave a secret behind, so the
// removal runs under a context no stop cancels.
void removePrivate(const base::Context& ctx, Executor& executor, const std::string& path) {
  (void)executor.Run(base::WithoutCancel(ctx), "rm", {"-f", path});
}

// Runs the removal when it goes out of scope.
class RemoveOnExit {
 public:
  // The guard keeps references to the context and the executor, so both must outlive it, while the
  // path is its own copy.
  RemoveOnExit(const base::Context& ctx, Executor& executor, std::string path)
      : ctx_(ctx), executor_(executor), path_(std::move(path)) {}
  ~RemoveOnExit() { removePrivate(ctx_, executor_, path_); }
  // A copy would run the removal a second time, possibly while a later step is using the same
  // path.
  RemoveOnExit(const RemoveOnExit&) = delete;
  RemoveOnExit& operator=(const RemoveOnExit&) = delete;

 private:
  const base::Context& ctx_;
  Executor& executor_;
  std::string path_;
};

// The file exists with mode 0600 before its first byte, through the executor's whole-file write.
base::Status writePrivate(Executor& executor, const std::string& path, std::string_view bytes) {
  if (base::Status written = executor.ReplaceFile(path, bytes, 0600); !written) {
    return base::Fail(base::Wrapf(written.error(), "create {}", path));
  }
  return {};
}

using KeyStep = std::function<base::Status(const std::string& key_file)>;

// The passphrase sits in the key file only while `step` runs.
base::Status withKeyFile(const base::Context& ctx, Executor& executor, std::string_view passphrase,
                         const KeyStep& step) {
  // The guard stands before the write, so a write that fails part way is cleaned up too. It runs
  // after `step` has returned, when cryptsetup no longer needs the file.
  RemoveOnExit remove(ctx, executor, kLuksKeyFile);
  if (base::Status written = writePrivate(executor, kLuksKeyFile, passphrase); !written) {
    return written;
  }
  return step(kLuksKeyFile);
}

// The mapping name given here must match the mapping_device path in buildTier: group pelmorvol
// gives pelmorvol-crypt, which appears as /dev/mapper/pelmorvol-crypt.
std::vector<std::string> openArgs(const std::string& key_file, const nodestorage::Tier& tier) {
  return {"open", "--key-file", key_file, tier.device, tier.vg + "-crypt"};
}

// Formats the disk with a new random passphrase, stores that passphrase in token 0 of the header,
// and opens the mapping. All three steps run inside one withKeyFile call, because format and open
// both read the key file. On success the mapping is open and buildTier can put the group on it.
base::Status luksFormat(const base::Context& ctx, Executor& executor, const RunCheckedFunc& run,
                        const Cipher& cipher, const nodestorage::Tier& tier) {
  // This has to come before the format, because --batch-mode below keeps cryptsetup from asking
  // for confirmation.
  if (base::Status blank = provablyBlank(ctx, executor, tier.device); !blank) {
    return base::Fail(base::Wrapf(
        blank.error(),
        "refusing to luksFormat {}, which is not provably blank: formatting would crypto-erase "
        "whatever is on it, so a damaged or foreign disk is left for a person to look at, and a "
        "disk meant for reuse must be zeroed first",
        tier.device));
  }
  base::Result<std::string> random = crypto::RandomBytes(32);
  if (!random) return base::Fail(base::Wrapf(random.error(), "generate the volume key"));
  // The base64 text itself is the passphrase, 44 characters for 32 bytes. It can therefore go
  // unchanged into both the key file and the JSON token; clearKey must not decode it.
  const std::string passphrase = base::kBase64Std.Encode(*random);
  return withKeyFile(ctx, executor, passphrase, [&](const std::string& key_file) -> base::Status {
    // cryptsetup counts --offset in sectors of 512 bytes, so 32768 starts the encrypted data at 16
    // MiB. The forced iterations replace cryptsetup's benchmark, so the derivation cost does not
    // depend on the machine. The passphrase carries 256 random bits and does not rely on a costly
    // derivation for its strength.
    if (base::Status formatted = run("cryptsetup", {"luksFormat",
                                                    "--type",
                                                    "luks2",
                                                    "--batch-mode",
                                                    "--cipher",
                                                    cipher.cipher,
                                                    "--key-size",
                                                    cipher.key_size,
                                                    "--offset",
                                                    "32768",
                                                    "--pbkdf",
                                                    "argon2id",
                                                    "--pbkdf-force-iterations",
                                                    "4",
                                                    "--pbkdf-memory",
                                                    "32",
                                                    "--pbkdf-parallel",
                                                    "1",
                                                    "--key-file",
                                                    key_file,
                                                    tier.device});
        !formatted) {
      return formatted;
    }
    // Key slot 0 is the one luksFormat has just filled, and the token names it as the slot its
    // passphrase opens.
    base::Result<std::string> token =
        base::EncodeJson(ClearToken{{"0"}, passphrase, kClearTokenType});
    if (!token) return base::Fail(token.error());
    base::Status written = writePrivate(executor, kLuksTokenFile, *token);
    // The guard is set before the result of the write is looked at, so a failed write leaves no
    // token file either.
    RemoveOnExit remove(ctx, executor, kLuksTokenFile);
    if (!written) return written;
    // The import comes before the open: once data can be written to the mapping, the header
    // already holds what the next boot needs to open it. Id 0 is the one clearKey exports.
    if (base::Status imported = run("cryptsetup", {"token", "import", "--token-id", "0",
                                                   "--json-file", kLuksTokenFile, tier.device});
        !imported) {
      return imported;
    }
    return run("cryptsetup", openArgs(key_file, tier));
  });
}

// Go's strconv error for a decimal text that does not read as a 64-bit integer.
base::Error parseIntError(std::string_view text) {
  // One leading sign is allowed, as in Go, and is left out of the digit check.
  // "99999999999999999999" is all digits, so it must be out of range; "4.0m", an empty text or a
  // lone "-" is invalid syntax. The caller must already know that the text did not parse.
  std::string_view digits = text;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  const bool all_digits =
      !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
  return base::Errorf("strconv.ParseInt: parsing {}: {}", base::Quote(text),
                      all_digits ? "value out of range" : "invalid syntax");
}

}  // namespace

// The three answers keep "no header" apart from "could not tell". A command killed by a signal or
// not started must not count as plain, because buildTier may go on to format a plain disk.
LuksProbe isLuks(const base::Context& ctx, Executor& executor, const std::string& device) {
  base::RunResult probe = executor.Run(ctx, "cryptsetup", {"isLuks", device});
  if (probe.ok()) return LuksProbe::kLuks;
  if (probe.exit.code == 1) return LuksProbe::kPlain;
  return LuksProbe::kUnreadable;
}

// Exports token 0 into the private file, reads it back and returns the passphrase. The command
// goes through the executor directly, so a failure can name the token and the device in its
// message.
base::Result<std::string> clearKey(const base::Context& ctx, Executor& executor,
                                   const std::string& device) {
  base::RunResult exported =
      executor.Run(ctx, "cryptsetup",
                   {"token", "export", "--token-id", "0", "--json-file", kLuksTokenFile, device});
  // Whatever the export left behind goes too.
  RemoveOnExit remove(ctx, executor, kLuksTokenFile);
  if (!exported.ok()) {
    return base::Fail(base::Wrapf(exported.status.error(), "export the {} token from {}",
                                  kClearTokenType, device));
  }
  base::Result<std::string> text = executor.ReadFile(kLuksTokenFile);
  if (!text) return base::Fail(text.error());
  // Keys that ClearToken does not list are ignored, so a token with additional fields still opens
  // the volume.
  base::Result<ClearToken> token = base::DecodeJson<ClearToken>(*text);
  if (!token) return base::Fail(base::Wrapf(token.error(), "parse the token on {}", device));
  // Token 0 may belong to another tool, such as systemd-tpm2. An empty passphrase is refused here
  // as well, before cryptsetup is tried with it.
  if (token->type != kClearTokenType || token->pelmor_passphrase.empty()) {
    return base::Fail(base::Errorf("{} holds no {} token: this node cannot open its own volume",
                                   device, kClearTokenType));
  }
  return token->pelmor_passphrase;
}

base::Result<bool> hasAES(Executor& executor) {
  base::Result<std::string> cpuinfo = executor.ReadFile("/proc/cpuinfo");
  if (!cpuinfo) return base::Fail(base::Wrapf(cpuinfo.error(), "read /proc/cpuinfo"));
  // The search stops at the first matching word, so one processor that lists aes is enough. A text
  // without a flags or Features line gives false, not an error.
  for (const std::string& line : base::Split(*cpuinfo, "\n")) {
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string_view key = base::TrimSpace(std::string_view(line).substr(0, colon));
    if (key != "flags" && key != "Features") continue;
    // Whole words are compared: "aes" counts, "aesni" does not. The key check above keeps a line
    // such as "model name : aes" from matching.
    for (const std::string& word : base::Fields(line.substr(colon + 1))) {
      if (word == "aes") return true;
    }
  }
  return false;
}

// An empty Cipher means that the group goes on the bare disk. "auto" ends there too when the
// processor lists no AES, and it is the one mode that reads /proc/cpuinfo. Modes are
// case-sensitive, and an empty or unknown one is an error, so a misspelt mode cannot quietly leave
// a disk unencrypted.
base::Result<Cipher> resolveCipher(Executor& executor, std::string_view mode) {
  if (mode == "off") return Cipher{};
  if (mode == "adiantum") return Cipher{"xchacha12,aes-adiantum-plain64", "256"};
  if (mode == "auto") {
    base::Result<bool> aes = hasAES(executor);
    if (!aes) return base::Fail(aes.error());
    if (!*aes) return Cipher{};
    // XTS splits its key into two halves, so 512 bits give AES-256.
    return Cipher{"aes-xts-plain64", "512"};
  }
  return base::Fail(base::Errorf("{} is not an encryption mode", base::Quote(mode)));
}

// Reads the start of the device into memory and proves it zero by looking at each byte. A failure
// to read counts as not blank, so the caller needs one check for all reasons to refuse.
base::Status provablyBlank(const base::Context& ctx, Executor& executor,
                           const std::string& device) {
  base::RunResult head = executor.Run(ctx, "head", {"-c", std::to_string(kBlankBytes), device});
  if (!head.ok()) {
    return base::Fail(
        base::Wrapf(head.status.error(), "could not read its first {} MiB", kBlankMiB));
  }
  // head succeeds on a device that ends early, so the length is checked on its own: a device of 1
  // MiB returns 1048576 bytes and is refused even if they are all zero.
  if (static_cast<int64_t>(head.output.size()) != kBlankBytes) {
    return base::Fail(
        base::Errorf("reading its first {} MiB returned {} bytes", kBlankMiB, head.output.size()));
  }
  auto nonzero = head.output.find_first_not_of('\0');
  if (nonzero != std::string::npos) {
    return base::Fail(base::Errorf("byte {} of its first {} MiB is not zero", nonzero, kBlankMiB));
  }
  return {};
}

bool blockExists(Executor& executor, const std::string& path) {
  base::Result<FileInfo> info = executor.Stat(path);
  return info.has_value() && S_ISBLK(info->mode);
}

// Asks for the sizes in bytes without a unit suffix, so that both columns parse as plain integers.
base::Result<Extents> vgExtents(const base::Context& ctx, Executor& executor,
                                const std::string& vg) {
  base::RunResult vgs = executor.Run(
      ctx, "vgs",
      {"--noheadings", "--nosuffix", "--units", "b", "-o", "vg_extent_size,vg_extent_count", vg});
  if (!vgs.ok()) {
    return base::Fail(base::ErrorWithOutput("vgs " + vg, vgs.status.error(), vgs.output,
                                            base::BlankOutput::kKeep));
  }
  std::string_view trimmed = base::TrimSpace(vgs.output);
  std::vector<std::string> lines = base::Split(trimmed, "\n");
  // Warnings can come before the figures in the same output, so the last line is the one read.
  // Empty output yields no words and fails the count check below.
  std::vector<std::string> words = base::Fields(lines.back());
  if (words.size() != 2) {
    return base::Fail(base::Errorf("vgs {}: cannot read extent size and count from {}", vg,
                                   base::Quote(trimmed)));
  }
  std::optional<int64_t> size = base::ParseInt64(words[0]);
  if (!size) {
    return base::Fail(
        base::Wrapf(parseIntError(words[0]), "vgs {}: extent size {}", vg, base::Quote(words[0])));
  }
  std::optional<int64_t> count = base::ParseInt64(words[1]);
  if (!count) {
    return base::Fail(
        base::Wrapf(parseIntError(words[1]), "vgs {}: extent count {}", vg, base::Quote(words[1])));
  }
  return Extents{*size, *count};
}

// Unsigned arithmetic with each division rounded up. For 25599 extents of 4 MiB the bitmap is
// 3276672 bytes, rounded up to 800 pages or 3276800 bytes. Four peers need 13107200 bytes, and 1
// MiB more makes 14155776, which is 3.375 extents. That rounds up to 4, and the added one gives 5.
int64_t metadataExtents(const Extents& extents, int64_t max_peers) {
  const uint64_t size = static_cast<uint64_t>(extents.size);
  const uint64_t bytes = size * static_cast<uint64_t>(extents.count);
  // One bitmap byte covers eight blocks of 4 KiB, which is 32768 bytes of the group.
  uint64_t bitmap = (bytes + 32767) / 32768;
  bitmap = (bitmap + 4095) / 4096 * 4096;
  const uint64_t metadata = bitmap * static_cast<uint64_t>(max_peers) + 1024 * 1024;
  return static_cast<int64_t>((metadata + size - 1) / size + 1);
}

// Returns false when both logical volumes were already there and true when this run created them.
// A true also covers finishing an earlier build that was stopped before its volumes were made.
base::Result<bool> buildTier(const base::Context& ctx, Executor& executor,
                             const RunCheckedFunc& run, int64_t max_peers,
                             const nodestorage::Tier& tier) {
  const std::string mapping_device = "/dev/mapper/" + tier.vg + "-crypt";
  // The header on the disk decides what happens to an existing LUKS device; tier.mode is consulted
  // further down, for a plain disk.
  const LuksProbe probe = isLuks(ctx, executor, tier.device);
  switch (probe) {
    case LuksProbe::kUnreadable:
      return base::Fail(base::Errorf(
          "cryptsetup could not read {} (see the unit's journal for what it said): refusing to "
          "treat it as blank, because the next step would luksFormat over a header this node "
          "cannot rule out -- a busy or failing device is the likely cause, and a genuinely "
          "unformatted disk answers",
          tier.device));
    case LuksProbe::kLuks:
      // An open mapping is left alone, because cryptsetup refuses to open a name already in use.
      // In that case the passphrase is not read from the header at all.
      if (!blockExists(executor, mapping_device)) {
        base::Result<std::string> passphrase = clearKey(ctx, executor, tier.device);
        if (!passphrase) return base::Fail(passphrase.error());
        base::Status opened =
            withKeyFile(ctx, executor, *passphrase, [&](const std::string& key_file) {
              return run("cryptsetup", openArgs(key_file, tier));
            });
        if (!opened) return base::Fail(opened.error());
      }
      break;
    case LuksProbe::kPlain:
      break;
  }
  // On a blank disk the group does not exist yet.
  const bool group = executor.Run(ctx, "vgchange", {"-ay", tier.vg}).ok();

  // Activation has made the device nodes by now, so their presence tells whether the volumes
  // exist. The data volume is looked at first: without it the build goes on, and with it the
  // metadata volume must be there as well.
  if (blockExists(executor, tier.Mapper())) {
    if (blockExists(executor, tier.MetaMapper())) return false;
    return base::Fail(base::Errorf(
        "{} exists but {} does not: this volume predates the metadata LV and cannot be "
        "attached; reinstall the node",
        tier.Mapper(), tier.MetaMapper()));
  }

  // A first build that was stopped part way (the node powered off, a tool missing) left what it
  // had made: a disk formatted with this node's own header is opened above and not formatted
  // again, and a group already made is not made again. Only the volumes are then still missing.
  std::string physical = tier.device;
  if (probe == LuksProbe::kLuks) {
    // The group belongs inside the open mapping. Using tier.device here would put the physical
    // volume's label over the LUKS header.
    physical = mapping_device;
  } else {
    base::Result<Cipher> cipher = resolveCipher(executor, tier.mode);
    if (!cipher) return base::Fail(cipher.error());
    if (!cipher->cipher.empty()) {
      if (base::Status formatted = luksFormat(ctx, executor, run, *cipher, tier); !formatted) {
        return base::Fail(formatted.error());
      }
      physical = mapping_device;
    }
  }
  // Both commands are skipped for a group that vgchange activated; its free extents are then used
  // as they are.
  if (!group) {
    if (base::Status pv = run("pvcreate", {physical}); !pv) return base::Fail(pv.error());
    if (base::Status vg = run("vgcreate", {tier.vg, physical}); !vg) return base::Fail(vg.error());
  }
  // Read from the finished group instead of computed from the disk size, since LVM and LUKS have
  // taken their own share by now.
  base::Result<Extents> extents = vgExtents(ctx, executor, tier.vg);
  if (!extents) return base::Fail(extents.error());
  const int64_t meta = metadataExtents(*extents, max_peers);
  // Equality is refused too, as it would leave zero extents for data. With 4 MiB extents and four
  // peers the metadata needs 2, so a group of 2 fails and a group of 3 leaves one.
  if (extents->count <= meta) {
    return base::Fail(base::Errorf(
        "{} has {} extents of {} bytes and the metadata alone needs {}: the disk is too small for "
        "a data volume",
        tier.vg, extents->count, extents->size, meta));
  }
  // With 25599 extents and 5 for metadata, data gets 25594.
  if (base::Status data =
          run("lvcreate", {"-l", std::to_string(extents->count - meta), "-n", tier.lv, tier.vg});
      !data) {
    return base::Fail(data.error());
  }
  // Made last, so that 100%FREE is exactly what the data volume left over. The other way round,
  // the metadata volume would take the whole group.
  if (base::Status metadata = run("lvcreate", {"-l", "100%FREE", "-n", tier.meta_lv, tier.vg});
      !metadata) {
    return base::Fail(metadata.error());
  }
  return true;
}

}  // namespace pelmor::guestagent::internal
