#include <gtest/gtest.h>

#include <set>
#include <string>

#include "agent/guestagent/client/client_test_fixture.h"
#include "agent/guestagent/verbs.h"

namespace pelmor::guestagent {
namespace {

// A verb the guest serves is one the host can send: every advertised verb has a method whose
// payload and reply a row of Cases() fixes (the handshake, the readings and the push have tests
// of their own). The host never sends "net.vip.forget", so its client has no method for it.
TEST(ClientTest, EveryVerbTheGuestServesHasAMethod) {
  std::set<std::string> covered = {"hello", "sys.resources", "bin.stage", "net.vip.forget"};
  for (const VerbCase& c : Cases()) covered.insert(c.verb);
  for (const std::string& verb : GuestCapabilities()) EXPECT_TRUE(covered.contains(verb)) << verb;
}

}  // namespace
}  // namespace pelmor::guestagent
