// The catalog state against real peers: the signed list from nginx over TLS, and a wish that
// reaches the python3 wish counter.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "agent/host/apps/catalog.h"
#include "agent/selfupdate/keyring.h"
#include "base/clock.h"
#include "base/crypto/ed25519.h"
#include "base/poll.h"
#include "base/process.h"
#include "testing/fake_clock.h"
#include "testing/log_capture.h"
#include "testing/nginx.h"
#include "testing/peer.h"
#include "testing/temp_dir.h"
#include "testing/wish_counter.h"

namespace pelmor::host {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kIndex =
    R"({"apps":[{"name":"mealie","available":true,"version":"1.0","identity":"sha256:)"
    R"(cccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccc","title":"Mealie",)"
    R"("functionality":"plans your meals","description":"Recipes.","homepage":"https://mealie.io"},)"
    R"({"name":"immich","title":"Immich","functionality":"keeps your photos",)"
    R"("description":"Photos.","homepage":"https://immich.app"}]})";

// Waits up to 20 s for `done`.
bool eventually(const std::function<bool()>& done) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 20s);
  auto s =
      base::PollUntil(ctx, base::RealClock(), 10ms, [&]() -> base::Result<bool> { return done(); });
  cancel();
  return s.has_value();
}

TEST(CatalogPeerTest, ReadsTheSignedListFromNginxAndKeepsItWhenTampered) {
  if (!base::LookPath("nginx") || !base::LookPath("openssl")) {
    PELMOR_SKIP_WITHOUT_PEER("nginx and openssl are needed");
  }
  testing::TempDir tree, state;
  auto key = crypto::Ed25519PrivateKey::Generate();
  ASSERT_TRUE(key);
  tree.WriteFile("index.json", kIndex);
  tree.WriteFile("index.json.sig", key->Sign(kIndex));
  auto nginx = testing::Nginx::Start(tree.path());
  ASSERT_TRUE(nginx) << nginx.error().message();

  testing::FakeClock clock;
  testing::LogCapture log;
  catalogState s;
  s.dir = state.path();
  s.clock = &clock;
  s.logf = log.log();
  auto ring = selfupdate::NewKeyring({key->PublicKey().Pem()});
  ASSERT_TRUE(ring);
  http::ClientOptions options;
  options.ca_file = (*nginx)->CaFile();
  catalog::Catalog cat{
      (*nginx)->Url("/index.json"),
      catalog::KeyringVerifier(std::make_shared<const selfupdate::Keyring>(std::move(*ring))),
      std::make_shared<http::Client>(options)};
  s.fetch = [cat](const base::Context& ctx) { return cat.FetchIndex(ctx); };

  refresh(s, base::Context::Background());
  EXPECT_THAT(log.Lines(),
              ::testing::ElementsAre("catalog: index read: 2 apps listed, 1 installable"));
  EXPECT_EQ(view(&s, {}).apps->size(), 2u);

  const std::string kept = state.ReadFile("catalog.json");
  tree.WriteFile("index.json", std::string(kIndex) + " ");
  clock.Advance(24h);
  refresh(s, base::Context::Background());
  EXPECT_EQ(log.Lines().back(), "catalog: index: manifest: " + cat.url +
                                    ": selfupdate: signature does not verify against any "
                                    "release key (keeping what was read before)");
  EXPECT_EQ(view(&s, {}).apps->size(), 2u);
  EXPECT_EQ(state.ReadFile("catalog.json"), kept);
}

TEST(CatalogPeerTest, AnAddedWishReachesTheCounter) {
  testing::WishCounter counter;
  if (auto s = counter.Start(); !s) PELMOR_SKIP_WITHOUT_PEER(s.error().message());
  testing::TempDir state;
  testing::LogCapture log;
  Config cfg;
  cfg.assignment_cache = state.Path("assignment.json");
  cfg.catalog_url = "https://catalog.invalid/index.json";
  cfg.nesk_url = counter.Base("/ok/");
  cfg.node = "pc-1";
  auto [run, cancel] = base::WithCancel(base::Context::Background());
  std::unique_ptr<catalogState> s = newCatalog(cfg, run, log.log());
  ASSERT_NE(s, nullptr);
  s->fetch = [](const base::Context&) -> base::Result<catalog::FetchedIndex> {
    return catalog::FetchedIndex{*manifest::ParseIndex(kIndex), std::string(kIndex)};
  };
  ASSERT_TRUE(read(*s, base::Context::Background()));
  cfg.catalog = s.get();
  EXPECT_EQ(applyWish(cfg, api::Directive{"w", "wish", "immich"}).detail,
            "the wish for Immich is recorded");
  ASSERT_TRUE(eventually([&] { return counter.Requests().size() == 1; }));
  EXPECT_EQ(counter.Requests()[0], R"(["/ok/v1/wish", "application/x-www-form-urlencoded", null, )"
                                   R"("app=immich&voter=)" +
                                       wishVoter(cfg) + R"("])");
  EXPECT_TRUE(eventually([&] {
    auto lines = log.Lines();
    return !lines.empty() && lines.back() == "catalog: the wish for immich is counted";
  }));
  cancel();
}

}  // namespace
}  // namespace pelmor::host
