// How often one record may be multicast on one interface: at most once a second (a quarter of
// that to answer a probe), counted from the record's last multicast there, so that a flood of
// queries does not become a flood of answers. An answer that falls due a little before its
// record may go out again waits for that moment instead of being dropped: a querier that asks
// once a second then hears every answer, although our own spreading delay and the link's jitter
// put some of its questions a few tens of milliseconds short of a second after our last answer.
// One asking sooner than that heard the last multicast and is not answered again.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace pelmor::reverseproxy {

class MulticastLimit {
 public:
  using Clock = std::chrono::steady_clock;

  // The longest an answer waits past the moment it fell due for its records' limit to pass.
  static constexpr auto kLongestWait = std::chrono::milliseconds(250);

  // What of an answer due at `due` goes out, and when: `keep[i]` for the record keyed
  // `keys[i]`, all at `at` (no earlier than `due`). A record whose limit passes later than
  // kLongestWait after `due` is left out; nothing kept leaves `at` unset.
  struct Plan {
    std::vector<bool> keep;
    std::optional<Clock::time_point> at;
  };
  Plan Schedule(const std::vector<std::string>& keys, Clock::time_point due,
                Clock::duration gap) const;

  // Whether the record keyed `key` may be multicast at `now`.
  bool Allowed(const std::string& key, Clock::time_point now, Clock::duration gap) const;

  // The records keyed `keys` were multicast at `at`; a time before one already noted for a
  // record leaves the later one.
  void Note(const std::vector<std::string>& keys, Clock::time_point at);

 private:
  std::map<std::string, Clock::time_point> last_;
};

}  // namespace pelmor::reverseproxy
