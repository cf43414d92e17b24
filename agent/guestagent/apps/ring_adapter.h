// What the snapshot ring asks of the app adapters, chosen by the app's name: what changed between
// two members, what the app found damaged, how to name what it reset, its own record beside a new
// member, and holding its writes while a member is taken. Home Assistant compares its
// configuration, names what it set aside as corrupt and holds its recorder; every other app gets
// the neutral answer: nothing changed, nothing damaged, no record, and no way to hold still.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "agent/guestagent/core/executor.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "shared/manifest/manifest.h"

namespace pelmor::guestagent::internal {

// A member as an adapter is shown it.
struct RingMember {
  std::string path;
  std::string app;  // the path of its app record: the member path and ".app.json"
  base::Time at = base::kZeroTime;
  bool quiesced = false;
};

// What Detect found between two members; what came back stands even beside an error.
struct Detected {
  std::string changed;              // a sentence, or empty
  std::vector<std::string> resets;  // "<mount dir>/<item>"
  std::optional<base::Error> error;
};

// Ends a hold: whether the app really held still for the whole window. Called exactly once.
using Release = std::function<base::Result<bool>(const base::Context& ctx)>;

// The adapters' ring work, injectable so that the bookkeeping can be tested against answers an
// adapter would give.
struct RingAdapters {
  std::function<Detected(const base::Context&, Executor&, const std::string& previous,
                         const std::string& member, bool clock, const manifest::Manifest&)>
      detect;
  std::function<std::vector<std::string>(const base::Context&, Executor&, const std::string& dir,
                                         const manifest::Manifest&)>
      corrupt;
  std::function<std::string(const std::vector<std::string>& items)> reset_phrase;
  std::function<base::Status(const base::Context&, Executor&, const std::vector<RingMember>& all,
                             const manifest::Manifest&, const RingMember& member)>
      sampled;
  std::function<base::Result<Release>(const base::Context&, Executor&, std::int64_t port,
                                      const std::string& container, const manifest::Manifest&)>
      quiesce;
};

// The switch over the built-in adapters.
const RingAdapters& AdapterSwitch();

}  // namespace pelmor::guestagent::internal
