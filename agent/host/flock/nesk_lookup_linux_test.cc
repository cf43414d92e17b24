// The name lookups against dnsmasq in a network namespace of the test's own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/host/flock/nesk_runner.h"
#include "testing/dns_namespace.h"
#include "testing/peer.h"

namespace pelmor::host {
namespace {

using namespace std::chrono_literals;

base::Context bg() { return base::Context::Background(); }

// dnsmasq in a network namespace of the test's own, whose loopback holds the two public
// resolvers' addresses: 8.8.8.8 (and ::1) answer, while 1.0.0.1 holds a socket that never does.
class NeskDnsNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::DnsNamespace::Available()) {
      PELMOR_SKIP_WITHOUT_PEER("root, ip and dnsmasq are needed");
    }
    auto made = testing::DnsNamespace::Start({
        .addresses = {"1.0.0.1", "8.8.8.8"},
        .listen = {"8.8.8.8", "::1"},
        .silent = {"1.0.0.1"},
        .records = {"--local=/test/", "--address=/home.test/192.168.1.5",
                    "--address=/filtered.test/0.0.0.0", "--host-record=v6only.test,fd00::5"},
        .resolver = {},  // the lookups name their server
    });
    ASSERT_TRUE(made) << made.error().message();
    dns_ = std::move(*made);
  }
  void inside(const std::function<void()>& work) {
    base::Status in = dns_->Inside(work);
    ASSERT_TRUE(in) << in.error().message();
  }
  std::unique_ptr<testing::DnsNamespace> dns_;
};

TEST_F(NeskDnsNetns, AnswersNoSuchNameAndABracketedIPv6Server) {
  inside([&] {
    auto home = neskLookup(bg(), "8.8.8.8", "home.test");
    ASSERT_TRUE(home) << home.error().message();
    EXPECT_THAT(*home, ::testing::ElementsAre("192.168.1.5"));
    auto filtered = neskLookup(bg(), "8.8.8.8", "filtered.test");
    ASSERT_TRUE(filtered);
    EXPECT_THAT(*filtered, ::testing::ElementsAre("0.0.0.0"));
    for (const char* missing : {"nothing.test", "v6only.test"}) {
      auto got = neskLookup(bg(), "8.8.8.8", missing);
      ASSERT_FALSE(got) << missing;
      EXPECT_TRUE(got.error().Is(kErrNoSuchName)) << got.error().message();
    }
    auto v6 = neskLookup(bg(), "::1", "home.test");
    ASSERT_TRUE(v6) << v6.error().message();
    EXPECT_THAT(*v6, ::testing::ElementsAre("192.168.1.5"));
  });
}

// The first public resolver never answers within its 5 s; the second's answer makes the name
// public. The household's resolver is stood in for by the same server.
TEST_F(NeskDnsNetns, ASilentFirstResolverLeavesTheSecond) {
  inside([&] {
    NeskLookup lookup = [](const base::Context& ctx, const std::string& server,
                           const std::string& name) {
      return neskLookup(ctx, server.empty() ? "8.8.8.8" : server, name);
    };
    const base::SteadyTime began = std::chrono::steady_clock::now();
    neskResolved r = neskCheck(bg(), lookup, "home.test", "192.168.1.5");
    EXPECT_TRUE(r.is_public);
    EXPECT_EQ(r.local, "yes");
    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_GE(took, 4s);
    EXPECT_LT(took, 15s);
    neskResolved blocked = neskCheck(bg(), lookup, "filtered.test", "0.0.0.1");
    EXPECT_FALSE(blocked.is_public);
  });
}

}  // namespace
}  // namespace pelmor::host
