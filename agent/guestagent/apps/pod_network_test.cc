/*
 * Checks the address allocator and the creation of the pod network without a real podman. The
 * allocator table feeds a pool file and a previous routing table to newAllocator, then asks for
 * addresses one by one, since each answer depends on those before it. The network test scripts
 * podman's replies for four states: right subnet, no network, failed create and wrong subnet.
 */
#include "agent/guestagent/apps/pod_network.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/guestagent/fake_executor.h"
#include "testing/log_capture.h"

namespace pelmor::guestagent::internal {
namespace {

using ::testing::ElementsAre;
using Commands = std::vector<std::vector<std::string>>;

manifest::Manifest App(std::string name, std::string network = "") {
  manifest::Manifest m;
  m.name = std::move(name);
  m.network = std::move(network);
  return m;
}

struct Step {
  std::string app;
  // The "ERR " prefix lets one string hold either result; the loop builds the same form from a
  // failed call.
  std::string want;  // address, or "ERR <text>"
  std::string network = "";
};

struct Case {
  std::string what;
  std::string pool;
  std::string previous;  // routes.json text, or "" for none
  std::vector<Step> steps;
  // Lines expected in the log; only the table that does not parse writes one.
  int logged = 0;
};

TEST(AllocatorTest, AddressesStayWithTheirApps) {
  // In the second row "new" asks first, yet .2 stays reserved for "gone", so it gets .3 and "old"
  // still finds its .9. In the fourth, "a" takes the shared .7 and "b" starts over at .2. The last
  // table has an app without a name, which is enough to make the whole table fail to parse.
  const Case kCases[] = {
      {"three new apps in file-name order",
       "10.0.5",
       "",
       {{"a", "10.0.5.2"}, {"b", "10.0.5.3"}, {"c", "10.0.5.4"}}},
      {"a kept address and a new app beside it",
       "10.0.5",
       R"({"apps":[{"name":"old","address":"10.0.5.9"},{"name":"gone","address":"10.0.5.2"}]})",
       {{"new", "10.0.5.3"}, {"old", "10.0.5.9"}}},
      {"a changed pool readdresses everyone",
       "10.0.6",
       R"({"apps":[{"name":"a","address":"10.0.5.3"}]})",
       {{"a", "10.0.6.2"}}},
      {"two apps named with one previous address",
       "10.0.5",
       R"({"apps":[{"name":"a","address":"10.0.5.7"},{"name":"b","address":"10.0.5.7"}]})",
       {{"a", "10.0.5.7"}, {"b", "10.0.5.2"}}},
      {"host network without a pool",
       "",
       "",
       {{"h", "127.0.0.1", "host"},
        {"p",
         "ERR wants a private network and this node has no pod pool (net.configure sent "
         "none)"}}},
      {"a previous table that does not parse",
       "10.0.5",
       R"({"apps":[{"address":"10.0.5.9"}]})",
       {{"a", "10.0.5.2"}},
       1},
  };
  for (const Case& c : kCases) {
    testing::FakeExecutor fake;
    // The newline shows that the pool is trimmed; left in, it would end up inside each address.
    if (!c.pool.empty()) fake.AddFile(kPodSubnetPath, c.pool + "\n");
    if (!c.previous.empty()) fake.AddFile(kRoutesPath, c.previous);
    testing::LogCapture logs;
    // One allocator serves all steps of a row, as it would in one converge.
    allocator a = newAllocator(fake, logs.log());
    for (const Step& step : c.steps) {
      auto address = a.addressFor(App(step.app, step.network));
      EXPECT_EQ(address ? *address : "ERR " + address.error().message(), step.want)
          << c.what << ": " << step.app;
    }
    EXPECT_EQ(logs.Lines().size(), static_cast<size_t>(c.logged)) << c.what;
  }
}

TEST(AllocatorTest, AFullPoolFails) {
  testing::FakeExecutor fake;
  fake.AddFile(kPodSubnetPath, "10.0.5");
  // An empty log will do, because without a routes file there is nothing to report.
  allocator a = newAllocator(fake, {});
  // Takes all 253 addresses from .2 to .254, so the next request must fail and not wrap round or
  // reach .255.
  for (int n = 2; n <= 254; ++n) ASSERT_TRUE(a.addressFor(App("a" + std::to_string(n))));
  auto full = a.addressFor(App("late"));
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().message(), "the pod pool 10.0.5.0/24 is full");
}

TEST(EnsurePodNetworkTest, MakesItOnceAndNeverMovesIt) {
  const std::vector<std::string> inspect = {
      "podman", "network", "inspect", "pelmor", "--format", "{{range .Subnets}}{{.Subnet}}{{end}}"};
  testing::FakeExecutor exact;
  exact.runner.Expect(inspect).Output("10.0.5.0/24\n");
  EXPECT_TRUE(ensurePodNetwork(base::Context::Background(), exact, "10.0.5", {}));
  // The inspect is the only command: a network on the right subnet is left as it is.
  EXPECT_EQ(exact.runner.Commands(), Commands{inspect});

  testing::FakeExecutor missing;
  testing::LogCapture logs;
  // The failed inspect leads to the create, and the log line is written once that has worked.
  missing.runner.Expect(inspect).ExitCode(125);
  missing.runner.Expect({"podman", "network", "create", "--subnet", "10.0.5.0/24", "pelmor"});
  EXPECT_TRUE(ensurePodNetwork(base::Context::Background(), missing, "10.0.5", logs.log()));
  EXPECT_THAT(logs.Lines(), ElementsAre("converge: created the pelmor pod network on 10.0.5.0/24"));

  testing::FakeExecutor refused;
  refused.runner.Expect(inspect).ExitCode(125);
  refused.runner.ExpectPrefix({"podman", "network", "create"}).ExitCode(125).Output("Error: x\n");
  auto failed = ensurePodNetwork(base::Context::Background(), refused, "10.0.5", {});
  ASSERT_FALSE(failed);
  // The error names the network and subnet first, then the full podman command with its exit
  // status and output.
  EXPECT_EQ(failed.error().message(),
            "converge: create the pelmor network on 10.0.5.0/24: podman network create --subnet "
            "10.0.5.0/24 pelmor: exit status 125: Error: x");

  testing::FakeExecutor moved;
  moved.runner.Expect(inspect).Output("10.0.4.0/24\n");
  auto changed = ensurePodNetwork(base::Context::Background(), moved, "10.0.5", {});
  // No create is scripted for this case: a network on another subnet is reported, not replaced.
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().message(),
            "converge: the pelmor network is on 10.0.4.0/24 but this node allocates from "
            "10.0.5.0/24; the pod pool changed under a running guest");
}

}  // namespace
}  // namespace pelmor::guestagent::internal
