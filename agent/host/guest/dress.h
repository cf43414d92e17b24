// Dressing the guest: making it run the guest programs of the host's committed release. They are
// pushed over the control channel, test-launched and armed; the guest agent restarts on them and
// that start decides. A release the guest refuses or falls back from is remembered and not pushed
// again: the guest is then dressed with the last release it ran well, and the household is told
// once.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent/guestagent/client/client.h"
#include "agent/host/core/config.h"
#include "agent/host/machine/connect.h"
#include "agent/host/machine/guest_marks.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "shared/notify/alert.h"

namespace pelmor::host {

// What a dressing needs of the guest: met by the guest agent's client.
class Dresser {
 public:
  virtual ~Dresser() = default;
  // The release the guest runs; empty for the programs built into its image ("its firmware").
  virtual std::string Bundle() = 0;
  // The guest offers bin.stage, bin.test and bin.activate.
  virtual bool SupportsBinPush() = 0;
  virtual base::Status BinStage(const base::Context& ctx, const std::string& name,
                                const guestagent::ProgramReader& reader) = 0;
  virtual base::Status BinTest(const base::Context& ctx, const std::vector<std::string>& names) = 0;
  virtual base::Status BinActivate(const base::Context& ctx, const std::string& release,
                                   const std::vector<std::string>& names) = 0;
  // Ends the control connection.
  virtual void Close() = 0;
};

enum class DressOutcome { kUnchanged, kPushed, kRefused, kFirmware, kFailed };

// The pushed programs, in push order.
inline const std::vector<std::string> kDressNames{"pelmor-dashboard", "pelmor-reverse-proxy",
                                                  "pelmor-guest-agent"};

// The committed guest release, empty when there is none.
std::string guestBundleRelease(GuestMarks& marks);

// Up to two dressings of the guest behind `client`, reconnecting after each push; the client to
// use from now on. A guest that does not come back fails with an error that wraps kErrNoChannel,
// so that recovery takes it, and its release is marked reverted.
base::Result<std::unique_ptr<guestagent::Client>> dressAndRejoin(
    const Config& config, const base::Context& ctx, std::unique_ptr<guestagent::Client> client,
    const base::Logf& log, const ChannelWaits& waits = {});

// Raises the revert alert once per reverted release; `last_alerted` is the observe loop's.
void alertGuestRevert(const base::Context& ctx, GuestMarks& marks, notify::Notifier* notifier,
                      const base::Logf& log, std::string& last_alerted);

namespace internal {

struct Want {
  std::string release;   // empty: nothing to dress with
  bool skipped = false;  // the committed release reverted before
};

Want guestWant(GuestMarks& marks);
DressOutcome dressGuest(const base::Context& ctx, GuestMarks& marks, Dresser& dresser,
                        const base::Logf& log);
bool judgeDress(GuestMarks& marks, Dresser& dresser, const std::string& pushed,
                const base::Logf& log);
void recordRefusal(GuestMarks& marks, const std::string& release, const base::Logf& log);

// A new greeted dresser after a push; fails only when the caller's context ends.
using Rejoin = std::function<base::Result<std::unique_ptr<Dresser>>(const base::Context& ctx)>;
base::Result<std::unique_ptr<Dresser>> dressAndRejoinWith(const base::Context& ctx,
                                                          GuestMarks& marks,
                                                          std::unique_ptr<Dresser> current,
                                                          const Rejoin& rejoin,
                                                          const base::Logf& log);

}  // namespace internal
}  // namespace pelmor::host
