// The card's rules: each fact against what the system needs, in the rows' printing order.
#pragma once

#include <optional>

#include "agent/reportcard/check.h"
#include "agent/reportcard/host_facts.h"
#include "agent/reportcard/platform_texts.h"

namespace pelmor::reportcard {

// Memory at or above which the memory row passes (an 8 GB machine reports a little less).
inline constexpr int64_t kMemRecommendedMB = 7680;
// Memory below which it refuses (4 GB machines report a little less).
inline constexpr int64_t kMemFloorMB = 3584;
inline constexpr int64_t kDiskImageLineMB = 1024;
inline constexpr int64_t kDiskDataLineMB = 4096;
inline constexpr int64_t kStateDiskInitialMB = 1024;
inline constexpr int64_t kDiskHomeAssistantLineMB = 5120;
// Kept free for the machine's own system.
inline constexpr int64_t kHostDiskReserveMB = 2048;
// Link speed above which the network-speed advisory is added.
inline constexpr uint64_t kFastNICBps = 1'000'000'000;

// The rows from admin to the service address.
Report Assess(const HostFacts& facts, const PlatformTexts& texts);

namespace internal {

// The disk row; none when the free space is unreadable.
std::optional<Check> diskUse(const HostFacts& facts);
Check encryptionCheck(const HostFacts& facts);
// The network-speed advisory for a card faster than the bridge may carry.
std::optional<Check> nicSpeed(const HostFacts& facts);

}  // namespace internal
}  // namespace pelmor::reportcard
