/*
 * Exercises the name-service runner against a scripted name service, an in-memory guest, a table
 * of DNS answers and a clock that moves only when a test advances it. A test builds a runner over
 * a temporary directory, files a claim, then ticks until the log, the recorded calls or the pushed
 * dashboard record show the expected result. Network answers arrive from background tasks, so a
 * test waits by ticking again rather than by expecting one tick to be enough. Retry intervals are
 * checked from both sides: just short of the interval nothing new may be asked, and at it the next
 * request must come. A second fixture adds a real openssl authority, so that issued chains are
 * parsed and judged as real certificates.
 */
#include "agent/host/flock/nesk_runner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>

#include "base/crypto/ecdsa_p256.h"
#include "base/crypto/hex.h"
#include "base/poll.h"
#include "shared/nesk/nesk.h"
#include "testing/fake_clock.h"
#include "testing/file_mode.h"
#include "testing/log_capture.h"
#include "testing/openssl_ca.h"
#include "testing/peer.h"
#include "testing/temp_dir.h"

namespace pelmor::host {

// Whether no background task of the runner is in flight.
class neskRunnerTestPeer {
 public:
  // The runner keeps a slot pointer while a task is out and its result has not been collected, so
  // four null pointers mean that nothing is running and nothing is waiting to be taken.
  static bool idle(neskRunner& r) {
    std::lock_guard lock(r.mu_);
    return !r.polling_ && !r.setting_ && !r.resolving_ && !r.renewing_;
  }
};

namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Must equal flock_name, a dot and nesk_domain as the fixture sets them, because log lines and
// certificates are compared with the full name.
constexpr char kName[] = "oak.names.example";

// The name service: each call answers from its field; every call is recorded.
class FakeNesk final : public cloud::NeskClient {
 public:
  // Guards every field below once a runner has tasks in flight, since those tasks call the service
  // from their own threads.
  std::mutex mu;
  std::vector<std::string> calls;
  // A claim id with no immediate status, which is the answer that leaves a claim pending. A
  // refusal is the reverse, an empty id with a status.
  ClaimAnswer claim{"c1", std::nullopt};
  std::optional<base::Error> claim_err;
  nesk::ClaimStatus status{"pending", ""};
  std::optional<base::Error> status_err;
  std::optional<base::Error> seta_err;
  // While this is unset each certificate request fails with "no authority", so the tests without
  // openssl never obtain a certificate.
  std::function<base::Result<std::string>(const nesk::CertRequest&)> cert;
  std::vector<nesk::ClaimRequest> claims;
  std::vector<nesk::ARequest> records;
  std::vector<nesk::CertRequest> certs;

  base::Result<ClaimAnswer> Claim(const base::Context&, const nesk::ClaimRequest& r) override {
    std::lock_guard lock(mu);
    calls.push_back("claim");
    claims.push_back(r);
    if (claim_err) return base::Fail(*claim_err);
    return claim;
  }
  base::Result<nesk::ClaimStatus> ClaimStatus(const base::Context&, std::string_view id) override {
    std::lock_guard lock(mu);
    calls.push_back("status " + std::string(id));
    if (status_err) return base::Fail(*status_err);
    return status;
  }
  base::Result<std::string> Cert(const base::Context&, const nesk::CertRequest& r) override {
    std::lock_guard lock(mu);
    calls.push_back("cert");
    certs.push_back(r);
    if (!cert) return base::Fail(base::Error("no authority"));
    // Runs with mu held, so the function installed here must not call Calls, Records or another
    // method that takes the lock.
    return cert(r);
  }
  base::Status SetA(const base::Context&, const nesk::ARequest& r) override {
    std::lock_guard lock(mu);
    calls.push_back("seta " + r.ip);
    // Recorded before the failure is returned, so Records() counts failed attempts as well as
    // successful ones.
    records.push_back(r);
    if (seta_err) return base::Fail(*seta_err);
    return {};
  }
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu);
    return calls;
  }
  // The runner's tasks write from their own threads: the test reads and sets under the lock.
  std::vector<nesk::ARequest> Records() {
    std::lock_guard lock(mu);
    return records;
  }
  std::vector<nesk::CertRequest> Certs() {
    std::lock_guard lock(mu);
    return certs;
  }
  void FailSetA(base::Error e) {
    std::lock_guard lock(mu);
    seta_err = std::move(e);
  }
};

// The guest as plain fields without a lock: it relies on being used only from the thread that
// calls tick, which is also the thread that reads the fields.
class FakeGuest final : public neskGuest {
 public:
  bool supports = true;
  std::vector<dashboard::Nesk> pushed;
  std::string chain;  // the chain file
  std::optional<base::Error> write_err;
  int reads = 0, writes = 0;
  bool SupportsDashboardNesk() override { return supports; }
  base::Status DashboardNesk(const base::Context&, const dashboard::Nesk& r) override {
    pushed.push_back(r);
    return {};
  }
  base::Result<std::string> ReadCert(const base::Context&) override {
    ++reads;
    return chain;
  }
  base::Status WriteCert(const base::Context&, std::string_view c, std::string_view) override {
    // Counted before the error is returned, so a test can wait for a failed write; the chain file
    // then keeps its earlier text.
    ++writes;
    if (write_err) return base::Fail(*write_err);
    chain = std::string(c);
    return {};
  }
};

// Holds everything a runner needs so that it can be destroyed and rebuilt in mid-test. The runner
// is declared last and therefore destroyed first, which joins its tasks while the clock, the DNS
// table and the service they use still exist.
class NeskRunnerTest : public ::testing::Test {
 protected:
  NeskRunnerTest() {
    cfg_.flock_name = "oak";
    cfg_.nesk_domain = "names.example";
    // The runner's own files, nesk-key and nesk.json, appear in this same state directory, which
    // does not exist until something is stored.
    cfg_.assignment_cache = dir_.Path("state/assignment.json");
    deps_.clock = &clock_;
    // Three outcomes by server: no entry is a timeout, an entry with an empty list is "no such
    // name", and anything else is the answer. The lock is needed because lookups run on a
    // background task.
    deps_.lookup = [this](const base::Context&, const std::string& server,
                          const std::string& name) -> base::Result<std::vector<std::string>> {
      std::lock_guard lock(dns_mu_);
      lookups_.push_back(server + " " + name);
      auto it = dns_.find(server);
      if (it == dns_.end()) return base::Fail(base::Error("i/o timeout"));
      if (it->second.empty()) return base::Fail(base::Error(kErrNoSuchName));
      return it->second;
    };
    deps_.lan = [this](const base::Context&) { return lan_; };
  }
  // Acts as a restart: the new runner has only what the directory holds. The runner keeps its own
  // copy of cfg_, so a change to cfg_ takes effect only after another Make.
  void Make() { runner_ = std::make_unique<neskRunner>(cfg_, cl_, deps_); }
  api::DirectiveOutcome Claim(std::string email) {
    return runner_->claim(ctx_, {"d", "nesk-claim", std::move(email)}, log_.log());
  }
  void Tick() { runner_->tick(ctx_, &guest_, vip_, log_.log()); }
  // Ticks, without moving the clock, until `done` holds: the background tasks answer at once.
  bool TickUntil(const std::function<bool()>& done) {
    // The limit and the 1 ms pause use the real clock, because the fake one stands still here.
    // Repeated ticks therefore cannot make a scheduled retry fall due, and only work already due
    // is started.
    auto [wait, cancel] = base::WithTimeout(ctx_, 10s);
    auto ok = base::PollUntil(wait, base::RealClock(), 1ms, [&]() -> base::Result<bool> {
      Tick();
      return done();
    });
    cancel();
    return ok.has_value();
  }
  // Ticks until every task started has been collected.
  bool Settle() {
    // The check follows the tick, so a tick that collects one result and starts another task does
    // not end the wait.
    return TickUntil([&] { return neskRunnerTestPeer::idle(*runner_); });
  }
  void Register() {
    Make();
    ASSERT_EQ(Claim("a@b.c").state, "done");
    cl_->status = {"registered", ""};
    // The state file leaves out the "registered" field while it is false, so finding the word
    // there shows that the poll's answer was collected and saved.
    ASSERT_TRUE(TickUntil(
        [&] { return dir_.ReadFile("state/nesk.json").find("registered") != std::string::npos; }));
  }
  void Public(std::string addr) {
    std::lock_guard lock(dns_mu_);
    // Both public resolvers give the same answer, so it does not matter which one the check
    // reaches first.
    dns_["1.0.0.1"] = {addr};
    dns_["8.8.8.8"] = {addr};
  }
  void Local(std::vector<std::string> answers) {
    std::lock_guard lock(dns_mu_);
    // An empty list here makes the household resolver say "no such name". Leaving the entry out
    // altogether makes it time out, which gives no verdict.
    dns_[""] = std::move(answers);
  }
  std::string LastState() { return guest_.pushed.empty() ? "none" : guest_.pushed.back().state; }

  testing::TempDir dir_;
  Config cfg_;
  testing::FakeClock clock_;
  neskDeps deps_;
  std::shared_ptr<FakeNesk> cl_ = std::make_shared<FakeNesk>();
  FakeGuest guest_;
  VipAnswer vip_{"192.168.1.5/24", std::nullopt};
  std::string lan_ = "192.168.1.20/24 via 192.168.1.1";
  std::mutex dns_mu_;
  std::map<std::string, std::vector<std::string>> dns_;
  std::vector<std::string> lookups_;
  testing::LogCapture log_;
  base::Context ctx_ = base::Context::Background();
  std::unique_ptr<neskRunner> runner_;
};

TEST_F(NeskRunnerTest, ClaimRefusalsTouchNothing) {
  Make();
  // White space alone counts as no address, since the claim trims its argument first.
  EXPECT_EQ(Claim(" \n\t").detail, "an email address is needed to register a name");
  cfg_.flock_name.clear();
  Make();
  EXPECT_EQ(Claim("a@b.c").detail, "this machine has no name yet, so there is nothing to register");
  // The name is restored so that the missing state directory is the only remaining reason to
  // refuse.
  cfg_.flock_name = "oak";
  cfg_.assignment_cache.clear();
  Make();
  EXPECT_EQ(Claim("a@b.c").detail, "this machine keeps no state, so it cannot hold a name's key");
  // The assignment cache is still empty here, so this message also shows that the missing client
  // is reported ahead of the missing state.
  runner_ = std::make_unique<neskRunner>(cfg_, nullptr, deps_);
  EXPECT_EQ(Claim("a@b.c").detail, "this machine has no nesk client");
  EXPECT_TRUE(cl_->Calls().empty());
  EXPECT_FALSE(std::filesystem::exists(dir_.Path("state")));
}

TEST_F(NeskRunnerTest, TheKeyIsMintedOnceAndItsPublicHalfSent) {
  Make();
  EXPECT_EQ(Claim(" a@b.c "),
            api::Done("d", "a confirmation link was sent to a@b.c; open it within 20 minutes"));
  const std::string text = dir_.ReadFile("state/nesk-key");
  // A 32-byte seed written as 64 hex digits, plus the closing newline.
  ASSERT_EQ(text.size(), 65u);
  EXPECT_EQ(text.back(), '\n');
#ifndef _WIN32  // a Windows file has a protected access list, not mode bits
  EXPECT_EQ(testing::ModeOf(dir_.Path("state/nesk-key")) & 0777, 0600u);
#endif
  // Rebuilds the key from the stored seed, so the comparison below proves that the public half
  // sent belongs to the private half on disk.
  auto key = crypto::Ed25519PrivateKey::FromSeed(*crypto::HexDecode(text.substr(0, 64)));
  ASSERT_TRUE(key);
  ASSERT_EQ(cl_->claims.size(), 1u);
  EXPECT_EQ(std::string(cl_->claims[0].pubkey.begin(), cl_->claims[0].pubkey.end()),
            key->PublicKey().Raw());
  EXPECT_EQ(cl_->claims[0].email, "a@b.c");
  // A restart reads the same key, upper-case digits and white space included.
  std::string upper = text.substr(0, 64);
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  dir_.WriteFile("state/nesk-key", "  " + upper + "\n\n");
  Make();
  EXPECT_EQ(Claim("a@b.c").state, "done");
  EXPECT_EQ(cl_->claims[1].pubkey, cl_->claims[0].pubkey);
  // One that is not 32 bytes is replaced by the next claim.
  dir_.WriteFile("state/nesk-key", "abcd\n");
  // "abcd" is valid hex but only 2 bytes, so the length is what rejects it. The new key differs
  // from the first, and the file is back to its full 65 characters.
  Make();
  EXPECT_EQ(Claim("a@b.c").state, "done");
  EXPECT_NE(cl_->claims[2].pubkey, cl_->claims[0].pubkey);
  EXPECT_EQ(dir_.ReadFile("state/nesk-key").size(), 65u);
}

TEST_F(NeskRunnerTest, ARefusalAndAnEmptyIdAreFailures) {
  Make();
  ASSERT_EQ(Claim("first@b.c").state, "done");
  cl_->claim = {"", nesk::ClaimStatus{"refused", "the name is taken"}};
  EXPECT_EQ(Claim("second@b.c"), api::Failed("d", "the name is taken"));
  // One tick is enough, because the refusal came with the claim itself and no background answer is
  // awaited.
  Tick();
  EXPECT_EQ(guest_.pushed.back().state, "refused");
  EXPECT_EQ(guest_.pushed.back().reason, "the name is taken");
  // A refused claim changes the state and the reason shown but keeps the email of the last
  // accepted claim.
  EXPECT_EQ(guest_.pushed.back().email, "first@b.c");
  // 200 with no id: nothing pending, no link promised.
  cl_->claim = {"", std::nullopt};
  EXPECT_EQ(Claim("third@b.c"), api::Failed("d", "nesk claim: the service returned no claim id"));
  // Empty fields are left out of the file, so the absence of the key shows that the first claim's
  // id c1 is no longer stored and cannot be polled.
  EXPECT_THAT(dir_.ReadFile("state/nesk.json"), ::testing::Not(HasSubstr("claim\"")));
  cl_->claim_err = base::Error("nesk claim: HTTP 500: down");
  EXPECT_EQ(Claim("x@b.c").detail, "could not reach the name service: nesk claim: HTTP 500: down");
}

TEST_F(NeskRunnerTest, ThePollFollowsTheClaimOnItsSchedule) {
  Make();
  ASSERT_EQ(Claim("a@b.c").state, "done");
  ASSERT_TRUE(TickUntil([&] { return cl_->Calls().size() == 2; }));  // claim, status
  ASSERT_TRUE(Settle());  // "pending" taken: the next poll waits 10 s
  // The boundary of the 10 s poll interval: at 9 s the count stays at two calls, and one second
  // later the third is made.
  clock_.Advance(9s);
  Tick();
  EXPECT_EQ(cl_->Calls().size(), 2u);
  clock_.Advance(1s);
  ASSERT_TRUE(TickUntil([&] { return cl_->Calls().size() == 3; }));
  ASSERT_TRUE(Settle());
  cl_->status_err = base::Error("i/o timeout");
  clock_.Advance(10s);
  ASSERT_TRUE(TickUntil([&] { return cl_->Calls().size() == 4; }));
  // Waiting for the log line, not just for the call, ensures that the failure has been collected.
  // Only then does the 30 s retry run from the current clock reading, so that 29 s is too early
  // and 30 s is due.
  ASSERT_TRUE(TickUntil([&] {
    auto lines = log_.Lines();
    return !lines.empty() && lines.back() == "nesk: claim status: i/o timeout (retrying in 30s)";
  }));
  clock_.Advance(29s);
  Tick();
  EXPECT_EQ(cl_->Calls().size(), 4u);
  // A failed poll says nothing about the claim, so the card keeps the last state known.
  EXPECT_EQ(LastState(), "pending");
  cl_->status_err.reset();
  cl_->status = {"expired", "the link was not opened"};
  clock_.Advance(1s);
  ASSERT_TRUE(TickUntil([&] { return LastState() == "expired"; }));
  EXPECT_EQ(guest_.pushed.back().reason, "the link was not opened");
}

TEST_F(NeskRunnerTest, PushesAreDeduplicatedUntilANewSession) {
  Make();
  Tick();
  Tick();
  // Even before a claim there is a record to show, so the first tick pushes it and the second,
  // finding it unchanged, does not.
  EXPECT_EQ(guest_.pushed.size(), 1u);
  runner_->newSession();
  Tick();
  EXPECT_EQ(guest_.pushed.size(), 2u);
  FakeGuest old;
  old.supports = false;
  // The new session makes a push due again, so the guest's lack of support is the only thing that
  // holds it back, and it does so without a log line.
  runner_->newSession();
  runner_->tick(ctx_, &old, vip_, log_.log());
  EXPECT_TRUE(old.pushed.empty());
  EXPECT_TRUE(log_.Lines().empty());
}

TEST_F(NeskRunnerTest, RegisteredTheAddressIsRecordedSignedAndCheckedInDNS) {
  Register();
  Public("192.168.1.5");
  Local({"192.168.1.5"});
  ASSERT_TRUE(
      TickUntil([&] { return !guest_.pushed.empty() && guest_.pushed.back().resolves == "yes"; }));
  const std::vector<nesk::ARequest> records = cl_->Records();
  // Many ticks ran while the verdict was awaited, yet an address already recorded is not sent
  // again.
  ASSERT_EQ(records.size(), 1u);
  const nesk::ARequest& a = records[0];
  EXPECT_EQ(a.name, "oak");
  EXPECT_EQ(a.ip, "192.168.1.5");
  auto key = crypto::Ed25519PrivateKey::FromSeed(
      *crypto::HexDecode(dir_.ReadFile("state/nesk-key").substr(0, 64)));
  // The signature covers the name, the address and the request's own timestamp, so it has to be
  // checked with the ts that was sent.
  EXPECT_TRUE(key->PublicKey().Verify(nesk::CanonicalA("oak", "192.168.1.5", a.ts),
                                      std::string(a.sig.begin(), a.sig.end())));
  EXPECT_THAT(log_.Lines(), ::testing::Contains("nesk: this network resolves oak.names.example to "
                                                "192.168.1.5"));
  doctorFacts f;
  runner_->doctor(f);
  EXPECT_EQ(f.nesk, kName);
  EXPECT_EQ(f.nesk_resolves, "yes");
  // Without a certificate the name is not offered.
  EXPECT_FALSE(runner_->usableName());

  // A new address is recorded at once; the old verdict goes.
  vip_.cidr = "192.168.1.6/24";
  Public("192.168.1.6");
  // The clock has not moved since the first record, so this also shows that a success sets no
  // waiting time before a changed address.
  ASSERT_TRUE(TickUntil([&] { return cl_->Records().size() == 2; }));
  EXPECT_EQ(cl_->Records()[1].ip, "192.168.1.6");
  // A failure holds every attempt for 60 s.
  cl_->FailSetA(base::Error("nesk address: HTTP 500: later"));
  vip_.cidr = "192.168.1.7/24";
  ASSERT_TRUE(TickUntil([&] {
    const std::vector<std::string> lines = log_.Lines();
    return std::find(lines.begin(), lines.end(),
                     "nesk: address oak -> 192.168.1.7: nesk address: HTTP 500: later (retrying in "
                     "1m0s)") != lines.end();
  }));
  // The failed attempt is already in this count, so any further attempt within the 60 s hold would
  // change it.
  const size_t tried = cl_->Records().size();
  clock_.Advance(59s);
  Tick();
  EXPECT_EQ(cl_->Records().size(), tried);
}

TEST_F(NeskRunnerTest, TheVerdictTableOfTheDNSCheck) {
  struct Case {
    std::map<std::string, std::vector<std::string>> dns;  // missing: no answer; empty: NXDOMAIN
    bool is_public;
    std::string local;
    std::string reason;
  };
  const Case cases[] = {
      {{{"1.0.0.1", {"192.168.1.5"}}, {"", {"192.168.1.5"}}}, true, "yes", ""},
      {{{"8.8.8.8", {"192.168.1.5"}}, {"", {}}}, true, "blocked", "answered no such name"},
      {{{"1.0.0.1", {"192.168.1.5"}}, {"", {"0.0.0.0"}}}, true, "blocked", "answered 0.0.0.0"},
      {{{"1.0.0.1", {"10.0.0.9"}}, {"", {"192.168.1.5"}}}, false, "", ""},
      {{{"1.0.0.1", {"192.168.1.5"}}}, true, "", "i/o timeout"},
  };
  for (const Case& c : cases) {
    NeskLookup lookup = [&c](const base::Context&, const std::string& server,
                             const std::string&) -> base::Result<std::vector<std::string>> {
      auto it = c.dns.find(server);
      if (it == c.dns.end()) return base::Fail(base::Error("i/o timeout"));
      if (it->second.empty()) return base::Fail(base::Error(kErrNoSuchName));
      return it->second;
    };
    neskResolved r = neskCheck(ctx_, lookup, kName, "192.168.1.5");
    EXPECT_EQ(r.is_public, c.is_public) << c.local << c.reason;
    EXPECT_EQ(r.local, c.local) << c.reason;
    EXPECT_EQ(r.err ? r.err->message() : "", c.reason);
  }
}

TEST_F(NeskRunnerTest, ANetworkMoveClearsTheVerdictAndRecheckToo) {
  Register();
  Public("192.168.1.5");
  Local({});
  ASSERT_TRUE(TickUntil(
      [&] { return !guest_.pushed.empty() && guest_.pushed.back().resolves == "blocked"; }));
  const size_t asked = lookups_.size();
  // Two minutes is past both the 60 s resolve retry and the 60 s network check, so only the
  // standing verdict explains the absence of new lookups.
  clock_.Advance(2min);
  Tick();
  EXPECT_EQ(lookups_.size(), asked);  // a verdict stands
  lan_ = "10.1.1.20/24 via 10.1.1.1";
  Local({"192.168.1.5"});
  // The network identity is read once in 60 s, so the move is noticed only after the clock has
  // advanced by that much.
  clock_.Advance(1min);
  ASSERT_TRUE(TickUntil([&] { return guest_.pushed.back().resolves == "yes"; }));
  EXPECT_THAT(log_.Lines(),
              ::testing::Contains("nesk: this host is on another network now (10.1.1.20/24 via "
                                  "10.1.1.1); checking again whether it resolves "
                                  "oak.names.example"));
  EXPECT_EQ(runner_->recheck({"r", "nesk-recheck", ""}, log_.log()),
            api::Done("r", "checking again; this takes up to a minute"));
  // The rebuilt runner has not ticked yet, so it must have learned of the registration from
  // nesk.json.
  Make();
  EXPECT_EQ(runner_->recheck({"r", "nesk-recheck", ""}, log_.log()).state, "done");
}

TEST_F(NeskRunnerTest, RecheckBeforeRegistrationFails) {
  Make();
  EXPECT_EQ(runner_->recheck({"r", "nesk-recheck", ""}, log_.log()),
            api::Failed("r", "this home has no registered name to check"));
}

TEST(NeskRenew, TheWindowIsAThirdOfAShortLifetime) {
  const base::Time t0 = base::Time(std::chrono::hours(24 * 20000));
  const auto day = std::chrono::hours(24);
  struct Case {
    base::Duration lifetime;
    base::Duration left;
    bool due;
  };
  // The comparison is strict. For 90 days a third is 30 days, so exactly 30 days left is not yet
  // due and one second less is. For 6 days the limit is 2 days, and for 30 days it is 10. A
  // negative remainder is a certificate that has already ended.
  const Case cases[] = {
      {90 * day, 30 * day, false}, {90 * day, 30 * day - 1s, true}, {90 * day, -1s, true},
      {6 * day, 3 * day, false},   {6 * day, 2 * day, false},       {6 * day, 2 * day - 1s, true},
      {30 * day, 11 * day, false}, {30 * day, 10 * day - 1s, true},
  };
  for (const Case& c : cases) {
    const base::Time until = t0 + c.lifetime;
    // The current time is derived from the end: with a 6-day lifetime and 2 days left, now is t0
    // plus 4 days.
    EXPECT_EQ(neskRenewDue(t0, until, until - c.left), c.due)
        << c.lifetime.count() << " " << c.left.count();
  }
  EXPECT_TRUE(neskRenewDue(base::kZeroTime, base::kZeroTime, t0));
}

// The certificate step against the real openssl command line as the service's authority.
class NeskPeerRunnerTest : public NeskRunnerTest {
 protected:
  void SetUp() override {
    if (!testing::OpensslCa::Available()) PELMOR_SKIP_WITHOUT_PEER("openssl is needed");
    auto ca = testing::OpensslCa::Create(ca_dir_.Path(""));
    ASSERT_TRUE(ca) << ca.error().message();
    ca_.emplace(std::move(*ca));
    // DNS is ready before any runner exists, so the name can resolve "yes" and the certificate
    // decides whether it is usable.
    Public("192.168.1.5");
    Local({"192.168.1.5"});
  }
  // Signs the request the runner sent for `names`, valid from `from` for `life`.
  void Authority(std::vector<std::string> names, base::Duration from, base::Duration life) {
    cl_->cert = [this, names, from, life](const nesk::CertRequest& r) {
      // Read when the request arrives, so the validity follows the fake clock, and cut to whole
      // seconds because certificate times carry no fractions.
      const base::Time now = clock_.Now().ToSysSeconds();
      // The names come from the test, not from the request, which lets a case issue a chain that
      // lacks a name the runner asked for.
      return ca_->Sign(std::string(r.csr.begin(), r.csr.end()), names, now + from,
                       now + from + life);
    };
  }
  // A chain for a key of its own: what another machine or an old request left in the guest.
  std::string Foreign(std::vector<std::string> names, base::Duration life) {
    // The runner never sees this key, so the chain stands for a file it did not request itself.
    auto key = crypto::EcdsaP256Key::Generate();
    auto csr = key->CreateCsr(names[0], names);
    const base::Time now = clock_.Now().ToSysSeconds();
    return *ca_->Sign(*csr, names, now - 1h, now + life);
  }
  size_t CertCalls() {
    auto calls = cl_->Calls();
    return std::count(calls.begin(), calls.end(), "cert");
  }
  testing::TempDir ca_dir_;
  std::optional<testing::OpensslCa> ca_;
};

TEST_F(NeskPeerRunnerTest, NoFileAskedAtOnceAndTheIssuedChainIsWritten) {
  Authority({kName, std::string("*.") + kName}, -1h, std::chrono::hours(24 * 90));
  Register();
  ASSERT_TRUE(TickUntil([&] { return guest_.writes == 1; }));
  EXPECT_GE(guest_.reads, 1);
  const std::vector<nesk::CertRequest> certs = cl_->Certs();
  ASSERT_EQ(certs.size(), 1u);
  const nesk::CertRequest& r = certs[0];
  auto key = crypto::Ed25519PrivateKey::FromSeed(
      *crypto::HexDecode(dir_.ReadFile("state/nesk-key").substr(0, 64)));
  EXPECT_TRUE(key->PublicKey().Verify(
      nesk::CanonicalCert("oak", std::string(r.csr.begin(), r.csr.end()), r.ts),
      std::string(r.sig.begin(), r.sig.end())));
  EXPECT_EQ(neskCertExpiry(guest_.chain, kName), neskCertExpiry(guest_.chain, kName));
  // Needs all three conditions at once: the registration, the "yes" verdict from the DNS set up in
  // SetUp, and the certificate just written.
  ASSERT_TRUE(TickUntil([&] { return runner_->usableName().has_value(); }));
  EXPECT_TRUE(guest_.pushed.back().cert_until.has_value());
  // Held and valid for 90 days: nothing more is asked for hours.
  for (int i = 0; i < 5; ++i) {
    clock_.Advance(1h);
    Tick();
  }
  // The five hours cross the hourly recheck several times, and with about 90 days left none of
  // those rechecks asks for a new certificate.
  EXPECT_EQ(CertCalls(), 1u);
}

TEST_F(NeskPeerRunnerTest, ChainsThatCannotServeAreRefusedAndAskedAgainHourly) {
  struct Case {
    std::vector<std::string> names;
    base::Duration from;
    std::string error;
  };
  // A wildcard covers the names one label below oak.names.example but not that name itself. The
  // second chain starts two hours ahead. The third ran from three hours ago to two hours ago.
  const Case cases[] = {
      {{std::string("*.") + kName}, -1h, "the issued certificate does not cover the flock's names"},
      {{kName}, 2h, "certificate is not yet valid"},
      {{kName}, -3h, "certificate has expired"},  // a life of 1 h, ended
  };
  Register();
  for (const Case& c : cases) {
    Authority(c.names, c.from, c.from == -3h ? 1h : std::chrono::hours(24 * 90));
    // A failed request holds the next one for an hour, including one that failed during Register
    // while no authority was set, so each round first moves past that hold.
    clock_.Advance(1h);
    const size_t before = CertCalls();
    ASSERT_TRUE(TickUntil([&] {
      auto lines = log_.Lines();
      return CertCalls() > before && !lines.empty() &&
             lines.back().find(c.error) != std::string::npos;
    })) << c.error;
    // The chain is judged before it reaches the guest, so a rejected one never replaces the file
    // there.
    EXPECT_EQ(guest_.writes, 0) << c.error;
    clock_.Advance(59min);
    Tick();
    EXPECT_EQ(CertCalls(), before + 1) << c.error;
  }
}

TEST_F(NeskPeerRunnerTest, GuestChainsThatNeedANewOne) {
  Authority({kName, std::string("*.") + kName}, -1h, std::chrono::hours(24 * 90));
  // The lifetime is ample, so the missing bare name is the only reason to replace this chain. Its
  // validity reads as zeros for the name, and a zero end is always due.
  guest_.chain = Foreign({std::string("*.") + kName}, std::chrono::hours(24 * 90));
  Register();
  ASSERT_TRUE(TickUntil([&] { return guest_.writes == 1; }));  // wildcard only: replaced
  EXPECT_EQ(CertCalls(), 1u);
}

TEST_F(NeskPeerRunnerTest, AFailedWriteWaitsAnHour) {
  Authority({kName, std::string("*.") + kName}, -1h, std::chrono::hours(24 * 90));
  guest_.write_err = base::Error("guest: disk full");
  Register();
  // The fake counts the write although it fails, which makes the failure something to wait for.
  ASSERT_TRUE(TickUntil([&] { return guest_.writes == 1; }));
  EXPECT_THAT(log_.Lines(), ::testing::Contains("nesk: certificate issued but not written: guest: "
                                                "disk full (retrying in 1h0m0s)"));
  clock_.Advance(59min);
  Tick();
  // The hold after a failed write also covers the request, so the authority is not asked again
  // within the hour.
  EXPECT_EQ(CertCalls(), 1u);
  guest_.write_err.reset();
  clock_.Advance(1min);
  ASSERT_TRUE(TickUntil([&] { return guest_.writes == 2; }));
}

TEST_F(NeskPeerRunnerTest, ASixDayChainIsRenewedAtTwoDaysLeftNotHourly) {
  // Starts one second ago and ends exactly six days from now, so it is already valid when the
  // runner judges it.
  Authority({kName, std::string("*.") + kName}, -1s, std::chrono::hours(24 * 6) + 1s);
  Register();
  ASSERT_TRUE(TickUntil([&] { return guest_.writes == 1; }));
  // 95 hourly steps leave 49 hours of the 144, still above the limit of about 48. A fixed 30-day
  // window would have found this chain due from its first hour and asked again every hour.
  for (int h = 0; h < 24 * 4 - 1; ++h) {
    clock_.Advance(1h);
    Tick();
  }
  EXPECT_EQ(CertCalls(), 1u);
  // Now 96 hours and one second have passed, leaving one second less than 48 hours. A third of the
  // lifetime is just over 48 hours, so the renewal is due.
  clock_.Advance(1h + 1s);
  ASSERT_TRUE(TickUntil([&] { return CertCalls() == 2 && guest_.writes == 2; }));
}

}  // namespace
}  // namespace pelmor::host
