/*
 * Runs neskLookup and neskCheck against real DNS servers inside a private network namespace, so
 * the public resolver addresses they ask are ones the fixture controls. SetUp builds the
 * namespace, starts dnsmasq on a background thread, binds a mute socket and then waits until a
 * real lookup succeeds. Each test does its work through inside(), which enters the namespace on a
 * thread made for that call. TearDown undoes this in an order that matters: stop dnsmasq, join its
 * thread, close the socket, delete the namespace.
 */
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "agent/host/nesk_runner.h"
#include "base/clock.h"
#include "base/poll.h"
#include "base/process.h"
#include "base/unique_fd.h"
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
    if (geteuid() != 0 || !base::LookPath("dnsmasq") || !base::LookPath("ip")) {
      PELMOR_SKIP_WITHOUT_PEER("root, ip and dnsmasq are needed");
    }
    // The process id keeps the names of two concurrent runs apart. The name is set only after the
    // check above, so TearDown can tell from an empty ns_ that there is no namespace to delete.
    ns_ = "pelmor-nesk-" + std::to_string(getpid());
    ASSERT_TRUE(ip({"netns", "add", ns_}));
    ASSERT_TRUE(ip({"-n", ns_, "link", "set", "lo", "up"}));
    // This kernel has no dummy devices: the namespace's loopback holds the addresses.
    ASSERT_TRUE(ip({"-n", ns_, "addr", "add", "1.0.0.1/32", "dev", "lo"}));
    ASSERT_TRUE(ip({"-n", ns_, "addr", "add", "8.8.8.8/32", "dev", "lo"}));
    auto [ctx, cancel] = base::WithCancel(bg());
    stop_ = cancel;
    // Run blocks for as long as dnsmasq stays in the foreground, so it needs a thread of its own;
    // cancelling ctx is what lets that thread finish. With --local=/test/ dnsmasq answers names
    // under test from its own options and forwards none of them.
    dnsmasq_ = std::jthread([this, ctx] {
      (void)base::Run(ctx, {"ip", "netns", "exec", ns_, "dnsmasq", "--keep-in-foreground",
                            "--no-resolv", "--no-hosts", "--bind-interfaces",
                            "--listen-address=8.8.8.8", "--listen-address=::1", "--local=/test/",
                            "--address=/home.test/192.168.1.5", "--address=/filtered.test/0.0.0.0",
                            "--host-record=v6only.test,fd00::5", "--pid-file=", "--user=root"});
    });
    inside([&] {
      // A socket stays in the namespace where it was created, so it goes on holding the port there
      // after this helper thread has ended.
      silent_ = base::UniqueFd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
      sockaddr_in at{};
      at.sin_family = AF_INET;
      at.sin_port = htons(53);
      // The bytes 01 00 00 01 are 1.0.0.1. Nothing reads from this socket, so a query is accepted
      // and left without an answer; with the port unbound the kernel would report it unreachable
      // and the lookup could fail at once instead of waiting.
      at.sin_addr.s_addr = htonl(0x01000001);
      ASSERT_EQ(::bind(silent_.get(), reinterpret_cast<sockaddr*>(&at), sizeof at), 0) << errno;
    });
    auto [wait, done] = base::WithTimeout(bg(), 20s);
    // Starting the thread does not mean dnsmasq is listening yet. A failed lookup counts as not
    // ready and is tried again every 20 ms, for at most 20 s.
    auto up = base::PollUntil(wait, base::RealClock(), 20ms, [&]() -> base::Result<bool> {
      bool answered = false;
      inside([&] { answered = neskLookup(bg(), "8.8.8.8", "home.test").has_value(); });
      return answered;
    });
    done();
    ASSERT_TRUE(up) << "dnsmasq did not answer";
  }
  // Also runs after a skipped or half-finished SetUp, so each step copes with what was not set up.
  // The cancel has to come before the join, or the join would wait on a dnsmasq that nobody
  // stopped.
  void TearDown() override {
    if (stop_) stop_();
    if (dnsmasq_.joinable()) dnsmasq_.join();
    silent_ = base::UniqueFd();
    if (!ns_.empty()) (void)ip({"netns", "del", ns_});
  }
  // setns moves only the calling thread, so the work gets a fresh thread and the test's own thread
  // stays in the original namespace. An ASSERT in here leaves only the lambda it stands in: if the
  // namespace cannot be entered, work does not run, the failure is recorded and the caller carries
  // on.
  void inside(const std::function<void()>& work) {
    std::thread t([&] {
      base::UniqueFd ns(::open(("/run/netns/" + ns_).c_str(), O_RDONLY | O_CLOEXEC));
      ASSERT_TRUE(ns.valid());
      ASSERT_EQ(::setns(ns.get(), CLONE_NEWNET), 0) << errno;
      work();
    });
    t.join();
  }
  static bool ip(std::vector<std::string> args) {
    args.insert(args.begin(), "ip");
    base::Result<std::string> out = base::RunChecked(bg(), args);
    EXPECT_TRUE(out) << out.error().message();
    return out.has_value();
  }
  std::string ns_;
  base::CancelFunc stop_;
  std::jthread dnsmasq_;
  base::UniqueFd silent_;
};

TEST_F(NeskDnsNetns, AnswersNoSuchNameAndABracketedIPv6Server) {
  inside([&] {
    auto home = neskLookup(bg(), "8.8.8.8", "home.test");
    ASSERT_TRUE(home) << home.error().message();
    EXPECT_THAT(*home, ::testing::ElementsAre("192.168.1.5"));
    // The lookup passes an unspecified address on as an ordinary answer; judging it is left to
    // neskCheck.
    auto filtered = neskLookup(bg(), "8.8.8.8", "filtered.test");
    ASSERT_TRUE(filtered);
    EXPECT_THAT(*filtered, ::testing::ElementsAre("0.0.0.0"));
    // The first name does not exist at all, while the second exists with an IPv6 address only.
    // Both must come back as the same error.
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
    // The lower bound shows that the silent resolver was really waited for, the upper one that the
    // wait was not repeated several times over.
    EXPECT_GE(took, 4s);
    EXPECT_LT(took, 15s);
    neskResolved blocked = neskCheck(bg(), lookup, "filtered.test", "0.0.0.1");
    EXPECT_FALSE(blocked.is_public);
  });
}

}  // namespace
}  // namespace pelmor::host
