/*
 * Decides from each record's last multicast time whether and when it may go out again. Schedule
 * and Allowed change nothing, so the caller has to report what it sent through Note.
 */
#include "reverse-proxy/mdns_limit.h"

#include <algorithm>

namespace pelmor::reverseproxy {

MulticastLimit::Plan MulticastLimit::Schedule(const std::vector<std::string>& keys,
                                              Clock::time_point due, Clock::duration gap) const {
  Plan plan;
  plan.keep.reserve(keys.size());
  for (const std::string& key : keys) {
    // With a last multicast at 0 and a gap of 1000 ms, an answer due at 930 waits 70 ms, while one
    // due at 749 would wait 251 and is dropped.
    Clock::time_point free = due;
    if (auto last = last_.find(key); last != last_.end()) free = std::max(due, last->second + gap);
    const bool keep = free - due <= kLongestWait;
    plan.keep.push_back(keep);
    // Kept records leave together, at the latest of their times.
    if (keep) plan.at = std::max(plan.at.value_or(due), free);
  }
  return plan;
}

bool MulticastLimit::Allowed(const std::string& key, Clock::time_point now,
                             Clock::duration gap) const {
  auto last = last_.find(key);
  return last == last_.end() || now - last->second >= gap;
}

void MulticastLimit::Note(const std::vector<std::string>& keys, Clock::time_point at) {
  for (const std::string& key : keys) {
    auto [it, added] = last_.try_emplace(key, at);
    if (!added) it->second = std::max(it->second, at);
  }
}

}  // namespace pelmor::reverseproxy
