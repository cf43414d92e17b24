/*
 * Builds and removes the pretend LAN by running one script with `up` and `down`. A constructor
 * cannot return a failure, so it is kept in made_; the destructor runs `down` even then and
 * ignores the result.
 */
#include "testing/pretend_lan.h"

#include "base/process.h"

#ifndef PELMOR_SOURCE_DIR
#error "PELMOR_SOURCE_DIR names the source tree"
#endif

namespace pelmor::testing {

std::string PretendLanScript() { return std::string(PELMOR_SOURCE_DIR) + "/testing/pretend-lan"; }

PretendLan::PretendLan(std::string name, bool dhcp) : name_(std::move(name)) {
  std::vector<std::string> argv{PretendLanScript(), "up", name_};
  if (!dhcp) argv.push_back("--no-dhcp");
  base::Result<std::string> out = base::RunChecked(base::Context::Background(), argv);
  if (!out) made_ = base::Fail(out.error());
}

PretendLan::~PretendLan() {
  (void)base::RunChecked(base::Context::Background(), {PretendLanScript(), "down", name_});
}

}  // namespace pelmor::testing
