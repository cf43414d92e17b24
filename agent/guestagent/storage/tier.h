// Building one tier of the data volume: a whole disk turned into an LVM volume group with a data
// LV and a DRBD metadata LV, inside LUKS2 when the tier's mode encrypts. What exists is opened,
// a disk is built only when it is provably blank, and anything else is refused.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "agent/guestagent/core/executor.h"
#include "base/context.h"
#include "base/error.h"
#include "shared/nodestorage/spec.h"

namespace pelmor::guestagent::internal {

// The private files a secret passes through on its way to cryptsetup; they exist only while a
// step needs them.
inline constexpr char kLuksKeyFile[] = "/run/pelmor/luks.key";
inline constexpr char kLuksTokenFile[] = "/run/pelmor/luks-token.json";
// The type of the header token that carries the passphrase in the clear.
inline constexpr char kClearTokenType[] = "pelmor-clear";

// Opens or builds `tier`; true when it was built from blank in this run (the tier is fresh).
// Commands that must succeed go through `run`, the node-storage run's runner.
base::Result<bool> buildTier(const base::Context& ctx, Executor& executor,
                             const RunCheckedFunc& run, int64_t max_peers,
                             const nodestorage::Tier& tier);

enum class LuksProbe { kLuks, kPlain, kUnreadable };
// `cryptsetup isLuks`: exit 0 is LUKS, exit 1 plain, anything else (or no start) unreadable.
LuksProbe isLuks(const base::Context& ctx, Executor& executor, const std::string& device);

// The passphrase in the device's clear token.
base::Result<std::string> clearKey(const base::Context& ctx, Executor& executor,
                                   const std::string& device);

// The cipher and key size (in bits) of a mode; both empty for no encryption.
struct Cipher {
  std::string cipher;
  std::string key_size;
};
base::Result<Cipher> resolveCipher(Executor& executor, std::string_view mode);

// Whether /proc/cpuinfo lists "aes" among a "flags" or "Features" line's words.
base::Result<bool> hasAES(Executor& executor);

// Nothing when the first 16 MiB of the device are all zero, otherwise why not.
base::Status provablyBlank(const base::Context& ctx, Executor& executor, const std::string& device);

// Whether the path, links followed, is a block device; false when it cannot be examined.
bool blockExists(Executor& executor, const std::string& path);

struct Extents {
  int64_t size = 0;   // bytes per extent
  int64_t count = 0;  // extents in the group
};
// The volume group's extent size and count from `vgs`.
base::Result<Extents> vgExtents(const base::Context& ctx, Executor& executor,
                                const std::string& vg);

// The extents the DRBD metadata of the whole group needs for `max_peers` peers: a bitmap of one
// bit per 4 KiB in whole 4 KiB pages per peer, plus 1 MiB, rounded up to extents, plus one.
int64_t metadataExtents(const Extents& extents, int64_t max_peers);

}  // namespace pelmor::guestagent::internal
