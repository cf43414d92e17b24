/*
 * Reduces a list of records, newest last, to at most one per key. Both public functions share one
 * backward walk and differ only in the test they apply to a key's newest record.
 */
#include "shared/notify/alert.h"

#include <functional>
#include <set>

namespace pelmor::notify {
namespace {

// The newest record of every key that passes `keep`, in the records' order.
std::vector<Record> NewestPerKey(const std::vector<Record>& records,
                                 const std::function<bool(const Record&)>& keep) {
  std::set<std::string_view> seen;
  std::vector<const Record*> picked;
  for (auto it = records.rbegin(); it != records.rend(); ++it) {
    // Marking the key before `keep` is asked lets a rejected newest record hide the older ones:
    // open, then resolved, yields nothing.
    if (!seen.insert(it->key).second) continue;
    if (keep(*it)) picked.push_back(&*it);
  }
  std::vector<Record> out;
  out.reserve(picked.size());
  for (auto it = picked.rbegin(); it != picked.rend(); ++it) out.push_back(**it);
  return out;
}

}  // namespace

std::vector<Record> Attention(const std::vector<Record>& records) {
  return NewestPerKey(records, [](const Record& r) {
    return (r.kind == kOpen || r.kind == kEvent) &&
           (r.severity == kWarning || r.severity == kCritical) && !r.dismissed;
  });
}

std::vector<Record> OpenNow(const std::vector<Record>& records) {
  return NewestPerKey(records, [](const Record& r) { return r.kind == kOpen; });
}

}  // namespace pelmor::notify
