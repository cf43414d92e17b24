// The push of the guest's own programs: the host streams new copies (bin.stage), has them
// test-launched (bin.test) and arms the set (bin.activate); the agent's next start is the trial
// (BinStartup), and a trial that reached the port commits the set (BinCommit).
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "agent/guestagent/core/executor.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/log.h"

namespace pelmor::guestagent {

// The push set in the order every walk over it takes.
inline constexpr std::array<std::string_view, 3> kBinNames{
    "pelmor-dashboard", "pelmor-reverse-proxy", "pelmor-guest-agent"};
inline constexpr char kAgentName[] = "pelmor-guest-agent";

// The persistent bin folder and the run folder cleared at every boot.
struct BinDirs {
  std::string bin = "/var/lib/pelmor-bin";
  std::string run = "/run/pelmor-bin";

  // PELMOR_BIN_DIR and PELMOR_BIN_RUN when set and not empty.
  static BinDirs FromEnvironment();
};

// bin.stage, bin.test or bin.activate with its payload; any other verb fails with
// "guestfirmware: %s is not a bin verb".
base::Status HandleBin(const base::Context& ctx, Executor& executor, const BinDirs& dirs,
                       std::string_view verb, const base::RawJson& payload);

// Before the port opens: a trial agent returns its verdict (an error refuses the trial); any
// other agent discards a set left behind and puts web units still on it back.
base::Status BinStartup(const base::Context& ctx, Executor& executor, const BinDirs& dirs,
                        const base::Logf& log);

// Right after the port opened: a trial agent commits the staged set; markers are cleared always.
void BinCommit(const base::Context& ctx, Executor& executor, const BinDirs& dirs,
               const base::Logf& log);

}  // namespace pelmor::guestagent
