// The remote-access name from the claim to its certificate against real peers: the name service
// is an HTTPS stand-in on loopback (its certificate from `openssl req`, trusted through the CA
// file) whose authority signs with `openssl x509 -req`; the DNS is dnsmasq in a network
// namespace holding the public resolvers' addresses (the first of them silent) with a
// resolv.conf of its own. The runner claims the name, sees it registered, records its address,
// finds it resolved here and certified, and hands the guest a chain and key that openssl finds
// matching; openssl checks the flock key's signatures as the service would.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "agent/cloud/nesk.h"
#include "agent/host/flock/nesk_runner.h"
#include "base/clock.h"
#include "base/crypto/ed25519.h"
#include "base/crypto/hex.h"
#include "base/crypto/pem.h"
#include "base/json.h"
#include "base/poll.h"
#include "base/process.h"
#include "shared/nesk/nesk.h"
#include "testing/dns_namespace.h"
#include "testing/fake_clock.h"
#include "testing/file_mode.h"
#include "testing/log_capture.h"
#include "testing/maker_stand_in.h"
#include "testing/openssl_ca.h"
#include "testing/peer.h"
#include "testing/temp_dir.h"

namespace pelmor::host {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::HasSubstr;

constexpr char kName[] = "oak.names.test";
constexpr char kAddress[] = "192.168.1.5";

// The guest's side: the dashboard's card and the certificate files.
class RecordingGuest final : public neskGuest {
 public:
  bool SupportsDashboardNesk() override { return true; }
  base::Status DashboardNesk(const base::Context&, const dashboard::Nesk& r) override {
    std::lock_guard lock(mu);
    pushed.push_back(r);
    return {};
  }
  base::Result<std::string> ReadCert(const base::Context&) override {
    std::lock_guard lock(mu);
    return chain;
  }
  base::Status WriteCert(const base::Context&, std::string_view c, std::string_view k) override {
    std::lock_guard lock(mu);
    chain = std::string(c);
    key = std::string(k);
    return {};
  }

  std::mutex mu;
  std::vector<dashboard::Nesk> pushed;
  std::string chain, key;
};

std::string Openssl(std::vector<std::string> args) {
  args.insert(args.begin(), "openssl");
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 60s);
  base::RunResult r = base::Run(ctx, args);
  cancel();
  EXPECT_TRUE(r.ok()) << args[1] << ": " << r.output;
  return r.output;
}

// openssl's verdict on an Ed25519 signature of `text` by the raw public key `pub`.
bool OpensslVerifies(const testing::TempDir& dir, const std::string& pub, const std::string& text,
                     const base::Bytes& sig) {
  static int n = 0;
  const std::string at = std::to_string(++n);
  // The RFC 8410 SubjectPublicKeyInfo of a raw Ed25519 key.
  const std::string spki =
      std::string("\x30\x2a\x30\x05\x06\x03\x2b\x65\x70\x03\x21\x00", 12) + pub;
  dir.WriteFile("pub" + at + ".pem", crypto::EncodePem("PUBLIC KEY", spki));
  dir.WriteFile("msg" + at, text);
  dir.WriteFile("sig" + at, std::string(sig.begin(), sig.end()));
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 60s);
  base::RunResult r = base::Run(
      ctx, {"openssl", "pkeyutl", "-verify", "-pubin", "-inkey", dir.Path("pub" + at + ".pem"),
            "-rawin", "-in", dir.Path("msg" + at), "-sigfile", dir.Path("sig" + at)});
  cancel();
  return r.ok() && r.output.find("Signature Verified Successfully") != std::string::npos;
}

template <typename T>
T Body(const std::vector<testing::StandInRequest>& requests, const std::string& path) {
  for (const testing::StandInRequest& r : requests) {
    if (r.method == "POST" && r.path == path) {
      auto decoded = base::DecodeJson<T>(r.body);
      EXPECT_TRUE(decoded) << path << ": " << r.body;
      return decoded.value_or(T{});
    }
  }
  ADD_FAILURE() << "no POST " << path;
  return T{};
}

TEST(NeskStandIns, ANameIsClaimedRegisteredRecordedResolvedAndCertified) {
  if (!testing::MakerStandIn::Available() || !testing::OpensslCa::Available()) {
    PELMOR_SKIP_WITHOUT_PEER("python3 and openssl are needed");
  }
  if (!testing::DnsNamespace::Available()) {
    PELMOR_SKIP_WITHOUT_PEER("root, ip and dnsmasq are needed");
  }
  testing::TempDir dir;
  testing::TempDir ca_dir;
  auto ca = testing::OpensslCa::Create(ca_dir.Path(""));
  ASSERT_TRUE(ca) << ca.error().message();
  auto service = testing::MakerStandIn::Start();
  ASSERT_TRUE(service) << service.error().message();
  (*service)->Answer("/nesk/claim", 200, R"({"id":"claim-7"})");
  (*service)->Answer("/nesk/claim/claim-7", 200, R"({"state":"pending"})");
  (*service)->Answer("/a", 200, "{}");
  (*service)->Authority("/nesk/cert", ca->CertFile(), ca->KeyFile(),
                        {kName, std::string("*.") + kName}, 90);
  // 1.0.0.1 never answers, 8.8.8.8 does; resolv.conf names the household's resolver, 10.53.0.53.
  auto dns = testing::DnsNamespace::Start({
      .addresses = {"1.0.0.1", "8.8.8.8", "10.53.0.53"},
      .listen = {"8.8.8.8", "10.53.0.53"},
      .silent = {"1.0.0.1"},
      .records = {"--local=/test/", std::string("--address=/") + kName + "/" + kAddress},
      .resolver = "10.53.0.53",
  });
  ASSERT_TRUE(dns) << dns.error().message();

  auto client = cloud::NewNesk((*service)->Base(), (*service)->Base(), (*service)->CaFile());
  ASSERT_TRUE(client) << client.error().message();
  Config cfg;
  cfg.flock_name = "oak";
  cfg.nesk_domain = "names.test";
  cfg.assignment_cache = dir.Path("state/assignment.json");
  // Ahead of the real clock, so that a certificate the authority signs now is already valid.
  testing::FakeClock clock(std::chrono::floor<std::chrono::seconds>(
      std::chrono::system_clock::now() + std::chrono::minutes(10)));
  std::vector<std::string> lookups;
  std::mutex lookups_mu;
  neskDeps deps;
  deps.clock = &clock;
  deps.lookup = [&](const base::Context& ctx, const std::string& server, const std::string& name) {
    {
      std::lock_guard lock(lookups_mu);
      lookups.push_back(server.empty() ? "system" : server);
    }
    base::Result<std::vector<std::string>> got = base::Fail(base::Error("not looked up"));
    if (base::Status in = (*dns)->Inside([&] { got = neskLookup(ctx, server, name); }); !in) {
      return base::Result<std::vector<std::string>>(base::Fail(in.error()));
    }
    return got;
  };
  deps.lan = [](const base::Context&) { return std::string("192.168.1.20/24 via 192.168.1.1"); };
  neskRunner runner(cfg, std::move(*client), deps);
  RecordingGuest guest;
  testing::LogCapture log;
  const base::Context ctx = base::Context::Background();
  const VipAnswer vip{std::string(kAddress) + "/24", std::nullopt};
  // Ticks as the observe loop does, a second of the runner's time apart, until `done` holds.
  auto tick_until = [&](const std::function<bool()>& done) {
    auto [wait, cancel] = base::WithTimeout(ctx, 90s);
    auto ok = base::PollUntil(wait, base::RealClock(), 5ms, [&]() -> base::Result<bool> {
      runner.tick(ctx, &guest, vip, log.log());
      if (done()) return true;
      clock.Advance(1s);
      return false;
    });
    cancel();
    return ok.has_value();
  };
  auto asked = [&](const std::string& method, const std::string& path) {
    std::vector<testing::StandInRequest> requests = (*service)->Requests();
    return std::count_if(requests.begin(), requests.end(), [&](const testing::StandInRequest& r) {
      return r.method == method && r.path == path;
    });
  };

  api::DirectiveOutcome claimed =
      runner.claim(ctx, {"d1", "nesk-claim", "household@example.test"}, log.log());
  EXPECT_EQ(claimed.state, "done") << claimed.detail;
  EXPECT_EQ(claimed.detail,
            "a confirmation link was sent to household@example.test; open it within 20 minutes");
  ASSERT_TRUE(tick_until([&] { return asked("GET", "/nesk/claim/claim-7") >= 1; }));
  EXPECT_FALSE(runner.usableName());
  (*service)->Answer("/nesk/claim/claim-7", 200, R"({"state":"registered"})");
  ASSERT_TRUE(tick_until([&] { return runner.usableName().has_value(); }))
      << ::testing::PrintToString(log.Lines());
  EXPECT_EQ(runner.usableName(), kName);

  // The claim carried the public half of the key minted once, kept 0600 as 64 hex digits.
  const std::string key_text = dir.ReadFile("state/nesk-key");
  ASSERT_EQ(key_text.size(), 65u);
  EXPECT_EQ(testing::ModeOf(dir.Path("state/nesk-key")), 0600u);
  auto flock_key = crypto::Ed25519PrivateKey::FromSeed(*crypto::HexDecode(key_text.substr(0, 64)));
  ASSERT_TRUE(flock_key);
  const std::string pub = flock_key->PublicKey().Raw();
  const std::vector<testing::StandInRequest> requests = (*service)->Requests();
  const auto claim = Body<nesk::ClaimRequest>(requests, "/nesk/claim");
  EXPECT_EQ(claim.flock, "oak");
  EXPECT_EQ(claim.email, "household@example.test");
  EXPECT_EQ(std::string(claim.pubkey.begin(), claim.pubkey.end()), pub);
  EXPECT_THAT(dir.ReadFile("state/nesk.json"), HasSubstr(R"("registered":true)"));

  // The address record and the certificate request, each signed by the flock key.
  const auto a = Body<nesk::ARequest>(requests, "/a");
  EXPECT_EQ(a.name, "oak");
  EXPECT_EQ(a.ip, kAddress);
  EXPECT_TRUE(OpensslVerifies(dir, pub, nesk::CanonicalA("oak", kAddress, a.ts), a.sig));
  EXPECT_FALSE(OpensslVerifies(dir, pub, nesk::CanonicalA("oak", "192.168.1.6", a.ts), a.sig));
  const auto cert = Body<nesk::CertRequest>(requests, "/nesk/cert");
  EXPECT_EQ(cert.flock, "oak");
  EXPECT_TRUE(OpensslVerifies(
      dir, pub, nesk::CanonicalCert("oak", std::string(cert.csr.begin(), cert.csr.end()), cert.ts),
      cert.sig));
  EXPECT_EQ(asked("POST", "/nesk/cert"), 1);

  // Public DNS past the silent first resolver, then this network's own resolver said yes.
  {
    std::lock_guard lock(lookups_mu);
    EXPECT_THAT(lookups, Contains("1.0.0.1"));
    EXPECT_THAT(lookups, Contains("8.8.8.8"));
    EXPECT_THAT(lookups, Contains("system"));
  }
  EXPECT_THAT(log.Lines(),
              Contains(std::string("nesk: this network resolves ") + kName + " to " + kAddress));
  doctorFacts facts;
  runner.doctor(facts);
  EXPECT_EQ(facts.nesk, kName);
  EXPECT_EQ(facts.nesk_resolves, "yes");

  // The guest's chain: the authority's certificate for the name over the key it was given.
  std::string chain, key;
  {
    std::lock_guard lock(guest.mu);
    chain = guest.chain;
    key = guest.key;
    ASSERT_FALSE(guest.pushed.empty());
    EXPECT_EQ(guest.pushed.back().resolves, "yes");
  }
  dir.WriteFile("chain.pem", chain);
  dir.WriteFile("key.pem", key);
  EXPECT_THAT(Openssl({"verify", "-CAfile", ca->CertFile(), dir.Path("chain.pem")}),
              HasSubstr(": OK"));
  EXPECT_THAT(Openssl({"x509", "-noout", "-checkhost", kName, "-in", dir.Path("chain.pem")}),
              HasSubstr("does match certificate"));
  const std::string cert_pub = Openssl({"x509", "-noout", "-pubkey", "-in", dir.Path("chain.pem")});
  EXPECT_THAT(cert_pub, HasSubstr("BEGIN PUBLIC KEY"));
  EXPECT_EQ(cert_pub, Openssl({"pkey", "-pubout", "-in", dir.Path("key.pem")}));

  // Settled: further ticks ask the service nothing.
  const size_t before = (*service)->Requests().size();
  for (int i = 0; i < 20; ++i) runner.tick(ctx, &guest, vip, log.log());
  EXPECT_EQ((*service)->Requests().size(), before);
}

}  // namespace
}  // namespace pelmor::host
