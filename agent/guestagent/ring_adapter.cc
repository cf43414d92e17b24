/*
 * Provides the table of app hooks that ring code reaches through its environment. Most entries
 * give a fixed answer: nothing detected, nothing corrupt, sampling succeeds, holding still is
 * refused. Only the phrase builder computes its result from its input.
 */
#include "agent/guestagent/ring_adapter.h"

#include "base/strings.h"

namespace pelmor::guestagent::internal {
namespace {

Detected Detect(const base::Context&, Executor&, const std::string&, const std::string&, bool,
                const manifest::Manifest&) {
  return {};
}

std::vector<std::string> Corrupt(const base::Context&, Executor&, const std::string&,
                                 const manifest::Manifest&) {
  return {};
}

// The items without their mount folder, as one list: "a", "a and b", "a, b and c".
std::string ResetPhrase(const std::vector<std::string>& items) {
  std::vector<std::string> names;
  for (const std::string& item : items) {
    const size_t slash = item.find('/');
    // Only the part up to the first slash is cut: "config/a/b" becomes "a/b".
    names.push_back(slash == std::string::npos ? item : item.substr(slash + 1));
  }
  if (names.size() <= 1) return names.empty() ? "" : names[0];
  const std::string last = names.back();
  names.pop_back();
  return base::Join(names, ", ") + " and " + last;
}

base::Status Sampled(const base::Context&, Executor&, const std::vector<RingMember>&,
                     const manifest::Manifest&, const RingMember&) {
  return {};
}

// Fails for every app, so a caller using this table never receives a Release.
base::Result<Release> Quiesce(const base::Context&, Executor&, std::int64_t, const std::string&,
                              const manifest::Manifest& m) {
  return base::Fail(base::Errorf("apps: {} has no way to hold still", m.name));
}

}  // namespace

const RingAdapters& AdapterSwitch() {
  // Built once on first use, which C++ makes thread-safe, and valid for the rest of the program's
  // normal run.
  static const RingAdapters adapters{Detect, Corrupt, ResetPhrase, Sampled, Quiesce};
  return adapters;
}

}  // namespace pelmor::guestagent::internal
