/*
 * Forwards each call to the reader of the machine it runs on, so callers need not hold a
 * HostReader themselves.
 */
#include "agent/reportcard/readers.h"

#include "agent/reportcard/host_reader.h"

namespace pelmor::reportcard {

bool AddressAnswers(const base::Context& ctx, const std::string& cidr) {
  return ThisHost()->AddressAnswers(ctx, cidr);
}

int64_t MemTotalMB() { return ThisHost()->MemTotalMB(); }

int64_t DiskFreeMB(const std::string& path) { return ThisHost()->DiskFreeMB(path); }

base::Result<std::vector<std::string>> DataDisks(const std::string& folder) {
  return ThisHost()->DataDisks(folder);
}

std::vector<SMART> ReadSMART(const base::Context& ctx, const std::vector<std::string>& paths) {
  // Passing the reader selects the three-argument overload; the object ThisHost() returns lives
  // until this full expression ends.
  return ReadSMART(ctx, *ThisHost(), paths);
}

std::string NTPSynced(const base::Context& ctx) { return ThisHost()->NTPSynced(ctx); }

}  // namespace pelmor::reportcard
