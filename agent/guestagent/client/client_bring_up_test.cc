/*
 * Runs a real Client over a control socket against a scripted guest that records each request, and
 * checks what a bring-up and the waits for quorum send. BringUp is compared by its verbs, its
 * exact payloads and the error it returns when a step fails. The guest's record grows for as long
 * as a test runs, so a test with several bring-ups notes its length first and compares what was
 * added. A fake clock records the pauses between polls, which lets the waiting tests check
 * intervals exactly.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "agent/guestagent/client/client.h"
#include "base/json.h"
#include "testing/fake_clock.h"
#include "testing/guestagent/client/socket_guest.h"
#include "testing/temp_dir.h"

namespace pelmor::guestagent {
namespace {

using namespace std::chrono_literals;
using testing::GuestAnswer;
using testing::SeenRequest;

const base::Context kCtx = base::Context::Background();

// Builds the two storage shapes that BringUp tells apart. Both must pass nodestorage::Validate, or
// NodeStorage would return before anything is sent and the verb lists below would be empty.
nodestorage::Spec Storage(bool replicated) {
  nodestorage::Spec spec;
  spec.resource.name = "r0";
  spec.resource.device = replicated ? "/dev/drbd0" : "/dev/mapper/pelmorvol-data";
  spec.resource.replicated = replicated;
  spec.resource.config = "resource r0 {}\n";
  spec.resource.diskless = replicated;
  // The shape without replication describes its own disk layout, and its device path follows from
  // the tier: volume group "pelmorvol" and volume "data" give /dev/mapper/pelmorvol-data.
  if (!replicated) {
    spec.tiers = std::vector<nodestorage::Tier>{
        {"data", "/dev/vdb", "pelmorvol", "data", "metadata", "auto"}};
    spec.resource.max_peers = 4;
  }
  return spec;
}

class BringUpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The guest has to exist before the dial, since Dial connects to the socket at this path.
    guest_ = std::make_unique<testing::SocketGuest>(dir_.Path("control.sock"));
    base::Result<std::unique_ptr<Client>> dialled =
        Client::Dial(kCtx, dir_.Path("control.sock"), clock_);
    // A fatal failure here ends SetUp, and gtest then skips the test body, so no test runs with a
    // null client_.
    ASSERT_TRUE(dialled.has_value()) << dialled.error().message();
    client_ = std::move(*dialled);
  }
  void TearDown() override {
    // The client goes first, so that its connection is closed while the guest still exists.
    client_.reset();
    guest_.reset();
  }

  // The order of these members matters: they are destroyed in reverse, so the directory with the
  // socket and the clock passed to Dial outlive the guest and the client.
  testing::TempDir dir_;
  testing::FakeClock clock_;
  std::unique_ptr<testing::SocketGuest> guest_;
  std::unique_ptr<Client> client_;
};

// Covers the branches of a successful BringUp: units decide whether images are warmed, the
// promoter decides whether anything is started, and replication decides which start verb is sent.
TEST_F(BringUpTest, SendsTheVerbsOfEachShapeOfBringUp) {
  struct Case {
    std::string name;
    bool replicated;
    std::vector<std::string> promoter;
    std::map<std::string, std::string> units;
    std::map<std::string, std::string> images;
    std::vector<std::string> verbs;
  };
  const std::map<std::string, std::string> units{{"app.container", "[Container]\n"}};
  // Two images give two app.warm verbs, which look alike in the lists below; the order of the
  // images is checked in Payloads.
  const std::map<std::string, std::string> images{{"b.image", "reg/b:1"}, {"a.image", "reg/a:1"}};
  const std::vector<std::string> promoter{"pelmor-primary-storage.service"};
  const std::vector<Case> cases{
      {"apps warmed in name order, then the promoter",
       true,
       promoter,
       units,
       images,
       {"storage.node", "app.render", "app.warm", "app.warm", "drbd.reactor.start"}},
      {"images without units are not warmed",
       true,
       promoter,
       {},
       images,
       {"storage.node", "drbd.reactor.start"}},
      {"no promoter starts nothing even when replicated",
       true,
       {},
       units,
       {},
       {"storage.node", "app.render"}},
      {"a resource that does not replicate starts its chain itself",
       false,
       promoter,
       {},
       {},
       {"storage.node", "chain.start"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The guest keeps the requests of the earlier cases, so this case's verbs begin at this index.
    size_t before = guest_->Seen().size();
    BringUpSpec spec{Storage(c.replicated), c.promoter, c.units, c.images};
    ASSERT_TRUE(client_->BringUp(kCtx, spec).has_value());
    std::vector<SeenRequest> seen = guest_->Seen();
    std::vector<std::string> verbs;
    for (size_t i = before; i < seen.size(); ++i) verbs.push_back(seen[i].verb);
    EXPECT_EQ(verbs, c.verbs);
  }
}

// Fixes the exact JSON of each request, first for a replicated resource and then for one that
// starts its chain.
TEST_F(BringUpTest, Payloads) {
  BringUpSpec spec{Storage(true),
                   {"pelmor-primary-storage.service", "pelmor-vip.service"},
                   {{"app.container", "[Container]\n"}},
                   {{"b.image", "reg/b:1"}, {"a.image", "reg/a:1"}}};
  ASSERT_TRUE(client_->BringUp(kCtx, spec).has_value());
  std::vector<SeenRequest> seen = guest_->Seen();
  // One storage request, one render, two warms and one start make five. The assertion is fatal
  // because the lines below index into the list.
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[0].payload, base::EncodeJson(spec.storage).value());
  // No "stale" key: a bring-up re-renders, it removes nothing.
  EXPECT_EQ(seen[1].payload, R"({"files":{"app.container":"[Container]\n"}})");
  // The images were given as b, a but are sent as a, b, because the map sorts them by name.
  EXPECT_EQ(seen[2].payload, R"({"unit":"a.image","ref":"reg/a:1"})");
  EXPECT_EQ(seen[3].payload, R"({"unit":"b.image","ref":"reg/b:1"})");
  // The payload is JSON text, so the raw strings hold its escapes: each \n and \" stands for a
  // character inside the snippet. The units keep the order in which the promoter lists them.
  EXPECT_EQ(seen[4].payload,
            R"({"resource":"r0","snippet":"[[promoter]]\n[promoter.resources.r0]\n)"
            R"(adjust-resource-on-start = false\ntarget-as = \"Wants\"\n)"
            R"(start = [ \"pelmor-primary-storage.service\", \"pelmor-vip.service\" ]\n"})");

  size_t before = guest_->Seen().size();
  spec.storage = Storage(false);
  // The images stay in the spec on purpose. Without units they must not be warmed, which leaves
  // two requests: storage.node and chain.start.
  spec.app_units.clear();
  ASSERT_TRUE(client_->BringUp(kCtx, spec).has_value());
  seen = guest_->Seen();
  ASSERT_EQ(seen.size(), before + 2);
  EXPECT_EQ(seen.back().payload, "{}");
}

TEST_F(BringUpTest, StopsAtTheFirstFailureWithItsText) {
  struct Case {
    std::string name;
    std::string failing;  // verb, or verb + " " + payload's unit for app.warm
    std::string error;
    std::vector<std::string> verbs;
  };
  const std::vector<Case> cases{
      {"storage", "storage.node", "no disk", {"storage.node"}},
      {"render", "app.render", "no space", {"storage.node", "app.render"}},
      {"warm",
       "app.warm b.image",
       "warm image unit b.image: pull refused",
       {"storage.node", "app.render", "app.warm", "app.warm"}},
      {"start",
       "drbd.reactor.start",
       "reactor refused",
       {"storage.node", "app.render", "app.warm", "app.warm", "app.warm", "drbd.reactor.start"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    guest_->Answer([&c](const SeenRequest& request) {
      std::string key = request.verb;
      if (request.verb == "app.warm") {
        key += " " + base::DecodeJson<AppWarmRequest>(request.payload).value().unit;
      }
      // Everything but the failing step succeeds, so the bring-up gets exactly as far as that
      // step.
      if (key != c.failing) return GuestAnswer::Ok();
      std::string error = c.error;
      // The table holds the final message, while the guest must send only its own part. "warm
      // image unit b.image: pull refused" is cut to "pull refused", and BringUp puts the prefix
      // back; "no disk" has no colon and is sent whole.
      if (size_t colon = error.rfind(": "); colon != std::string::npos) {
        error = error.substr(colon + 2);
      }
      return GuestAnswer::Fail(error);
    });
    size_t before = guest_->Seen().size();
    // The images are warmed as a, b, c. When b fails, a and b have been asked for and c has not,
    // hence the two app.warm verbs in that case.
    BringUpSpec spec{Storage(true),
                     {"pelmor-primary-storage.service"},
                     {{"app.container", "[Container]\n"}},
                     {{"c.image", "reg/c:1"}, {"b.image", "reg/b:1"}, {"a.image", "reg/a:1"}}};
    base::Status status = client_->BringUp(kCtx, spec);
    ASSERT_FALSE(status.has_value());
    std::string want = c.error;
    // BringUp wraps render errors too, but the table holds only the guest's text for them. Storage
    // and start errors come through without a prefix.
    if (c.failing == "app.render") want = "re-render installed app units: " + want;
    EXPECT_EQ(status.error().message(), want);
    std::vector<SeenRequest> seen = guest_->Seen();
    std::vector<std::string> verbs;
    for (size_t i = before; i < seen.size(); ++i) verbs.push_back(seen[i].verb);
    EXPECT_EQ(verbs, c.verbs);
  }
}

TEST_F(BringUpTest, AnInvalidStorageSpecSendsNothing) {
  BringUpSpec spec{Storage(true), {"pelmor-primary-storage.service"}, {}, {}};
  // The other tests bring up the same spec as "r0", so the new name alone makes it invalid.
  spec.storage.resource.name = "r0.x";
  base::Status status = client_->BringUp(kCtx, spec);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().message(), nodestorage::Validate(spec.storage).error().message());
  // This also relies on the dial in SetUp leaving no entry in the guest's record.
  EXPECT_TRUE(guest_->Seen().empty());
}

// The guest first fails, then answers without quorum, then with it. Neither of the first two
// answers may end the wait or become its result.
TEST_F(BringUpTest, WaitQuorateAsksAtOnceThenAtTheInterval) {
  guest_->Answer([n = 0](const SeenRequest& request) mutable {
    if (request.verb != "drbd.status") return GuestAnswer::Ok();
    ++n;
    if (n == 1) return GuestAnswer::Fail("drbdsetup: no such resource");
    // Serving flags without quorum do not count.
    if (n == 2) return GuestAnswer::Ok(R"({"primary":true,"connected":2,"uptodate":true})");
    return GuestAnswer::Ok(R"({"quorate":true})");
  });
  ASSERT_TRUE(client_->WaitQuorate(kCtx, "r0", 500ms).has_value());
  EXPECT_EQ(guest_->Verbs(),
            (std::vector<std::string>{"drbd.status", "drbd.status", "drbd.status"}));
  EXPECT_EQ(guest_->Seen().front().payload, R"({"resource":"r0"})");
  // Three asks have two pauses between them: there is none before the first ask and none after the
  // answer that ends the wait.
  EXPECT_EQ(clock_.Sleeps(), (std::vector<base::Duration>{500ms, 500ms}));
}

TEST_F(BringUpTest, WaitStatusPollsThroughErrorsUntilTheContextEnds) {
  auto [ctx, cancel] = base::WithCancel(kCtx);
  guest_->Answer([&, n = 0](const SeenRequest&) mutable {
    // The context is cancelled during the fourth ask, before its answer goes out, so there must be
    // no fifth.
    if (++n == 4) cancel();
    return GuestAnswer::Fail("drbd.status: channel trouble");
  });
  base::Status status =
      client_->waitStatus(ctx, "r0", 500ms, [](const QuorumState&) { return true; });
  ASSERT_FALSE(status.has_value());
  // The context's own error, not the last failure of the guest.
  EXPECT_TRUE(status.error().Is(base::kErrCanceled));
  EXPECT_EQ(status.error().message(), "context canceled");
  EXPECT_EQ(guest_->Seen().size(), 4u);
}

}  // namespace
}  // namespace pelmor::guestagent
