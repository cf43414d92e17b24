// Telling the maker's wish counter about an added wish: a short task per wish, at most one per
// app at a time, three sends at most. The wish stands on this machine whatever the service says.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "agent/host/core/config.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/task_group.h"

namespace pelmor::host {

inline const std::vector<base::Duration> kWishRetry = {std::chrono::seconds(30),
                                                       std::chrono::seconds(300)};

// One send of the wish for one app.
using WishSend = std::function<base::Status(const base::Context&)>;

// Sends; after a failure waits the next of `waits` and sends again. Logs the count, or the last
// failure once the waits are used up or `ctx` ended; a cancelled wait ends silently.
void tellWish(const base::Context& ctx, const WishSend& send, const std::string& app,
              const std::vector<base::Duration>& waits, const base::Logf& logf,
              base::Clock& clock = base::RealClock());

// The voter id sent with every wish: the same for a flock (or a lone node) on every run, and
// not the id itself.
std::string wishVoter(const Config& cfg);

// Runs tellWish tasks under the run's context. Dashboard toggling can add the same wish again
// and again; a name whose task is still running starts no second one.
class wishTeller {
 public:
  using Send = std::function<base::Status(const base::Context&, const std::string& app)>;
  wishTeller(const base::Context& run, Send send, std::vector<base::Duration> waits,
             base::Logf logf, base::Clock& clock = base::RealClock());
  // Ends the running tasks (as the run's end would) and joins them.
  ~wishTeller();
  wishTeller(const wishTeller&) = delete;
  wishTeller& operator=(const wishTeller&) = delete;
  // False when a task for `app` is still running (and no task is started).
  bool Tell(const std::string& app);

 private:
  const std::pair<base::Context, base::CancelFunc> run_;  // ends with the run or with this
  const Send send_;
  const std::vector<base::Duration> waits_;
  const base::Logf logf_;
  base::Clock& clock_;
  std::mutex mu_;
  std::set<std::string> busy_;  // names with a running task
  base::TaskGroup tasks_;       // last: joined before the fields its tasks use go
};

}  // namespace pelmor::host
