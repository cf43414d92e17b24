/*
 * Checks the guest directives at three levels. The rescue tests call applyRescue on a fake guest
 * and compare outcome, deadline and log lines. The decision table calls decideGuest alone, with no
 * network. The peer tests run a whole update against a local signed channel: each publishes a
 * release, sends the directive and then looks at the outcome, the alerts, the image folder and the
 * recorded manifest. Only the guest and the notifier are faked there, so fetching and staging are
 * the real code.
 */
#include "agent/host/guest/guest_update.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "agent/host/machine/guest_release.h"
#include "agent/install/errors.h"
#include "agent/install/test_channel.h"
#include "base/http/client.h"
#include "base/process.h"
#include "base/read_file.h"
#include "testing/host/fake_guest_system.h"
#include "testing/log_capture.h"
#include "testing/peer.h"
#include "testing/probe_notifier.h"
#include "testing/temp_dir.h"

namespace pelmor::host {
namespace {

using install::Manifest;
using install::testing_support::Channel;
using install::testing_support::entryOf;

// Older than the v3.20270101.ccccccc that the "agent too old" cases require, and new enough for
// releases that set no minimum.
constexpr char kAgent[] = "v3.20261220.aaaaaaa";
constexpr char kStable[] = "v1.20261224.bbbbbbb";

// Without an image the manifest lists no artifact, which is enough for decideGuest; Publish fills
// in its own entry.
Manifest Release(std::string version, std::string system, std::string image = "") {
  Manifest m;
  m.chain = "vm";
  m.platform = "amd64";
  m.version = std::move(version);
  m.system = std::move(system);
  if (!image.empty()) m.artifacts.push_back(entryOf("nixos.qcow2.zst", image));
  return m;
}

// The rescue runs under the upgrade budget, not the bring-up's, and says what it does.
TEST(RescueDirective, RunsUnderTheUpgradeBudgetAndLogsEachStep) {
  // An unset budget must fall back to the 15-minute default, and 42 minutes must arrive unchanged.
  struct Case {
    base::Duration configured;
    base::Duration want;
  } cases[] = {{base::Duration::zero(), kDefaultUpgradeBudget},
               {std::chrono::minutes(42), std::chrono::minutes(42)}};
  for (const Case& c : cases) {
    Config cfg;
    cfg.upgrade_budget = c.configured;
    testing::FakeGuestSystem up;
    testing::LogCapture log;
    // The deadline is set somewhere between this reading and the one after the call. It must
    // therefore lie between the two readings plus the budget, which needs no guessed tolerance.
    const base::SteadyTime before = std::chrono::steady_clock::now();
    api::DirectiveOutcome out =
        applyRescue(cfg, base::Context::Background(), {"r1", "rescue", ""}, &up, log.log());
    EXPECT_EQ(out.state, api::kStateDone);
    EXPECT_EQ(out.id, "r1");
    // An assertion, because the next lines dereference the deadline.
    ASSERT_TRUE(up.rescue_deadline.has_value());
    EXPECT_GE(*up.rescue_deadline, before + c.want);
    EXPECT_LE(*up.rescue_deadline, std::chrono::steady_clock::now() + c.want);
    EXPECT_EQ(log.Lines(),
              (std::vector<std::string>{
                  "directive kind=rescue: restarting the guest on its image",
                  "directive rescue applied: the guest was rebuilt and re-converged"}));
  }
}

TEST(RescueDirective, AFailureAndANodeWithoutAGuestAreOutcomes) {
  Config cfg;
  testing::FakeGuestSystem up;
  // The upgrader's message must reach the outcome's detail unchanged, and the log after its
  // prefix.
  up.rescue = base::Fail(base::Error("rescue: bring the guest up on a fresh OS disk: no"));
  testing::LogCapture log;
  api::DirectiveOutcome failed =
      applyRescue(cfg, base::Context::Background(), {"r2", "rescue", ""}, &up, log.log());
  EXPECT_EQ(failed.state, api::kStateFailed);
  EXPECT_EQ(failed.detail, "rescue: bring the guest up on a fresh OS disk: no");
  EXPECT_EQ(log.Lines().back(),
            "directive rescue failed: rescue: bring the guest up on a fresh OS disk: no");

  // A fresh capture, so that the exact comparison below sees only the lines of the call without a
  // guest.
  testing::LogCapture none;
  api::DirectiveOutcome absent =
      applyRescue(cfg, base::Context::Background(), {"r3", "rescue", ""}, nullptr, none.log());
  EXPECT_EQ(absent.state, api::kStateFailed);
  EXPECT_EQ(absent.detail, "no VM on this machine");
  EXPECT_EQ(none.Lines(),
            (std::vector<std::string>{"directive kind=rescue ignored (no guest on this node)"}));
}

// Each row isolates one rule. Rows with a `kind` expect a refusal with that error; the others
// expect a decision with its install flag and reason.
TEST(DecideGuestTest, TheGuestsOwnRulesComeBeforeTheChannels) {
  const Manifest want = Release(kStable, "/nix/store/b-pelmor-system-B");
  struct Case {
    const char* name;
    Manifest want;
    std::optional<Manifest> have;
    std::string running;
    std::string agent;
    bool install;
    std::string reason_or_error;
    const base::Sentinel* kind = nullptr;
  };
  // Both variants are copies of `want` that differ in one field, so the refusal can only come from
  // that field.
  Manifest no_system = want;
  no_system.system.clear();
  Manifest too_new = want;
  too_new.min_pelmor = "v3.20270101.ccccccc";
  // The last two rows expect the same reason: a record of the wanted version beside a different
  // running system must count as no record at all.
  const Case cases[] = {
      {"no system", no_system, std::nullopt, "", kAgent, false,
       "install: manifest malformed or empty: guest release v1.20261224.bbbbbbb names no system "
       "closure",
       &install::kErrManifest},
      {"agent too old", too_new, std::nullopt, "/nix/store/a", kAgent, false, "",
       &install::kErrPelmorTooOld},
      {"already running", want, std::nullopt, want.system, kAgent, false,
       "already running v1.20261224.bbbbbbb (/nix/store/b-pelmor-system-B)"},
      {"a stale record of the same release", want, want, "/nix/store/a-pelmor-system-A", kAgent,
       true, "no installed manifest"},
      {"no record", want, std::nullopt, "/nix/store/a-pelmor-system-A", kAgent, true,
       "no installed manifest"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The target is "stable" and the floor null in every row, as the directive passes them for an
    // unpinned target.
    base::Result<install::Decision> d = internal::decideGuest(
        "stable", c.want, c.have ? &*c.have : nullptr, nullptr, c.running, c.agent);
    if (c.kind != nullptr) {
      ASSERT_FALSE(d);
      EXPECT_TRUE(d.error().Is(*c.kind));
      // An empty text means that only the error's kind is checked, as for the agent that is too
      // old.
      if (!c.reason_or_error.empty()) {
        EXPECT_EQ(d.error().message(), c.reason_or_error);
      }
      continue;
    }
    ASSERT_TRUE(d) << d.error().message();
    EXPECT_EQ(d->install, c.install);
    // Reasons are compared by prefix, so a row may give just the start of a longer text.
    EXPECT_TRUE(d->reason.starts_with(c.reason_or_error)) << d->reason;
  }
}

// The directive over the local signed channel, with the guest system faked.
class GuestUpdatePeerTest : public ::testing::Test {
 public:
  void SetUp() override {
    // The channel needs all three programs, so a machine that lacks one skips these tests.
    if (!base::LookPath("nginx") || !base::LookPath("openssl") || !base::LookPath("zstd")) {
      PELMOR_SKIP_WITHOUT_PEER("nginx, openssl and zstd run the channel");
    }
    ASSERT_TRUE(channel_.Start());
    // The client must accept the local server's own certificate authority. It has no body limit
    // because Apply uses it for manifests and images alike.
    http::ClientOptions options;
    options.ca_file = channel_.nginx->CaFile();
    options.max_body_bytes = -1;
    client_ = std::make_unique<http::Client>(options);
    cfg_.node = "node-a";
    cfg_.version = kAgent;
    cfg_.channel_url = channel_.nginx->Url("/");
    cfg_.update_keyring = channel_.public_pem;
    cfg_.guest_image = dir_.Path("images/nixos.qcow2");
    cfg_.guest_release_cache = dir_.Path("state/guest-release.json");
    // The image holds "A" and the fake reports system A, so publishing system B makes an update
    // necessary and publishing system A makes it needless.
    dir_.WriteFile("images/nixos.qcow2", "A");
    guest_.system = std::string("/nix/store/a-pelmor-system-A");
  }

  // Publishes `m` at `target` with an image holding `content`.
  std::string Publish(Manifest m, std::string_view target, const std::string& content = "B") {
    // The image is really compressed, because staging expands what it downloads and the first peer
    // test compares the expanded content.
    dir_.WriteFile("art/nixos.qcow2", content);
    base::Result<std::string> z = base::RunChecked(
        base::Context::Background(),
        {"zstd", "-q", "-f", dir_.Path("art/nixos.qcow2"), "-o", dir_.Path("art/nixos.qcow2.zst")});
    // An expectation rather than an assertion, since gtest's fatal assertions cannot be used in a
    // function that returns a value.
    EXPECT_TRUE(z) << z.error().message();
    const std::string packed = dir_.ReadFile("art/nixos.qcow2.zst");
    // Replaces whatever `m` listed. The entry is made from the compressed bytes, which are the
    // ones the fetcher downloads and checks.
    m.artifacts = {entryOf("nixos.qcow2.zst", packed)};
    channel_.PublishArtifact(m, "nixos.qcow2.zst", packed);
    // Encoded once, so that the published and the returned bytes are identical and tests can
    // compare the record with them byte for byte.
    const std::string bytes = *base::EncodeJson(m);
    channel_.PublishManifest(m, target, bytes);
    return bytes;
  }

  // One fake serves as both reader and upgrader. The update acts on the payload and not on the
  // kind, so "upgrade-system" here takes the same path as "update-vm".
  api::DirectiveOutcome Apply(std::string payload = "") {
    GuestUpdateTools tools{.reader = &guest_,
                           .upgrader = &guest_,
                           .n = &n_,
                           .resolve_client = client_.get(),
                           .image_client = client_.get()};
    return applyGuestUpdate(
        cfg_, base::Context::Background(),
        api::Directive{.id = "d1", .kind = "upgrade-system", .payload = payload}, tools,
        log_.log());
  }
  // A missing record reads as "", which lets tests compare for "nothing written" directly.
  std::string Record() { return base::ReadFile(cfg_.guest_release_cache).value_or(""); }

  Channel channel_;
  std::unique_ptr<http::Client> client_;
  testing::TempDir dir_;
  Config cfg_;
  testing::FakeGuestSystem guest_;
  testing::ProbeNotifier n_;
  testing::LogCapture log_;
};

TEST_F(GuestUpdatePeerTest, AnAppliedUpgradeIsStagedByRenameAndRecorded) {
  const std::string bytes = Publish(Release(kStable, "/nix/store/b-pelmor-system-B"), "stable");
  api::DirectiveOutcome o = Apply();  // an empty payload is "stable"
  EXPECT_EQ(o.state, "done") << o.detail;
  EXPECT_EQ(o.detail, std::string("now running ") + kStable);
  EXPECT_EQ(guest_.Upgrades(), std::vector<std::string>{kStable});
  EXPECT_EQ(dir_.ReadFile("images/nixos.qcow2.next"), "B");  // the fake upgrade left it
  // The stage folder is made beside the image, so a leftover would show up in this listing.
  for (const auto& e : std::filesystem::directory_iterator(dir_.Path("images"))) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".stage-")) << e.path();
  }
  EXPECT_EQ(Record(), bytes);  // the bytes as served, never re-encoded
  EXPECT_TRUE(n_.Got().empty());
}

// The published system is the one the guest already reports, so nothing is staged or upgraded, but
// the missing record is filled in.
TEST_F(GuestUpdatePeerTest, AlreadyRunningWritesTheRecordOnce) {
  const std::string bytes = Publish(Release(kStable, "/nix/store/a-pelmor-system-A"), "stable");
  api::DirectiveOutcome o = Apply("stable");
  EXPECT_EQ(o.state, "done");
  EXPECT_EQ(o.detail,
            std::string("already running ") + kStable + " (/nix/store/a-pelmor-system-A)");
  EXPECT_EQ(Record(), bytes);
  // The same version recorded (in other bytes): nothing is written again.
  dir_.WriteFile("state/guest-release.json", " " + bytes);
  // The leading space keeps the JSON valid while making the file differ from the served bytes. A
  // second write would drop the space and so be noticed.
  EXPECT_EQ(Apply("stable").state, "done");
  EXPECT_EQ(Record(), " " + bytes);
  EXPECT_TRUE(guest_.Upgrades().empty());
}

// The record already names the published version, yet the guest runs system A. The running system
// has to win, so exactly one upgrade is expected.
TEST_F(GuestUpdatePeerTest, ARecordOfTheReleaseWhileAnotherSystemRunsIsIgnored) {
  const std::string bytes = Publish(Release(kStable, "/nix/store/b-pelmor-system-B"), "stable");
  dir_.WriteFile("state/guest-release.json", bytes);
  EXPECT_EQ(Apply().state, "done");
  EXPECT_EQ(guest_.Upgrades(), std::vector<std::string>{kStable});
}

// Rows run in one fixture against the same channel. Each starts from a state in which the update
// would succeed and then breaks one thing.
TEST_F(GuestUpdatePeerTest, OutcomesAndAlerts) {
  struct Case {
    const char* name;
    std::function<void(GuestUpdatePeerTest&)> set;
    std::string state;
    // An empty prefix accepts any detail, as in the row with nothing published.
    std::string detail;  // a prefix
    std::string alert;   // the alert key, "" for none
  };
  const Case cases[] = {
      {"agent too old",
       [](GuestUpdatePeerTest& t) {
         Manifest m = Release(kStable, "/nix/store/b-pelmor-system-B");
         m.min_pelmor = "v3.20270101.ccccccc";
         t.Publish(m, "stable");
       },
       "failed", "install: pelmor is older than the vm release requires",
       "upgrade-rolled-back:guest-os-update"},
      {"handover",
       [](GuestUpdatePeerTest& t) {
         // The sentinel is wrapped under a longer message, so the update must find it by kind and
         // not by text. `rolled_back` is true here, and still no alert may follow.
         t.guest_.upgrade = {true, base::Fail(base::Error::Wrapping(
                                       std::string(kErrHandoverRequired.text) + " (peers: b)",
                                       {base::Error(kErrHandoverRequired)}))};
       },
       "rolled-back", "reboot needs a handover", ""},
      {"rolled back",
       [](GuestUpdatePeerTest& t) {
         // This row and "not undone" share an alert key; the state is what tells them apart,
         // "rolled-back" here and "failed" there.
         t.guest_.upgrade = {true, base::Fail(base::Error("OS upgrade rolled back to A: x"))};
       },
       "rolled-back", "OS upgrade rolled back to A: x", "upgrade-rolled-back:guest-os-upgrade"},
      {"not undone",
       [](GuestUpdatePeerTest& t) {
         t.guest_.upgrade = {false, base::Fail(base::Error("rollback FAILED to boot A: x"))};
       },
       "failed", "rollback FAILED to boot A: x", "upgrade-rolled-back:guest-os-upgrade"},
      {"running system unreadable",
       [](GuestUpdatePeerTest& t) { t.guest_.system = base::Fail(base::Error("os.system: gone")); },
       "failed", "cannot read the VM's running system: os.system: gone", ""},
      {"no keyring", [](GuestUpdatePeerTest& t) { t.cfg_.update_keyring.clear(); }, "failed",
       "no release keyring on this machine; a VM release cannot be verified", ""},
      {"nothing published at the target",
       [](GuestUpdatePeerTest& t) {
         // The next row's Publish puts the target back.
         std::filesystem::remove_all(t.channel_.root.Path("vm/stable"));
       },
       "failed", "", ""},
      {"no image in the release",
       [](GuestUpdatePeerTest& t) {
         // The manifest is published again without its artifact. Staging must refuse it for the
         // missing name before it tries to download anything.
         Manifest m = Release(kStable, "/nix/store/b-pelmor-system-B");
         m.artifacts = {entryOf("nixos.raw", "B")};
         t.channel_.PublishManifest(m, "stable");
       },
       "failed",
       "install: manifest malformed or empty: release v1.20261224.bbbbbbb ships no "
       "nixos.qcow2.zst",
       "upgrade-rolled-back:guest-os-image-stage"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // These resets undo what the previous row changed: the manifest, the upgrade's result, the
    // running system, the keyring and the record. Removing a record that does not exist is no
    // error.
    Publish(Release(kStable, "/nix/store/b-pelmor-system-B"), "stable");
    guest_.upgrade = {};
    guest_.system = std::string("/nix/store/a-pelmor-system-A");
    cfg_.update_keyring = channel_.public_pem;
    std::filesystem::remove(cfg_.guest_release_cache);
    // The notifier keeps alerts from earlier rows, so the checks compare with this count and not
    // with zero.
    const size_t alerts = n_.Got().size();
    // Runs after the resets, which would otherwise overwrite what the row sets up.
    c.set(*this);
    api::DirectiveOutcome o = Apply();
    EXPECT_EQ(o.id, "d1");
    EXPECT_EQ(o.state, c.state) << o.detail;
    EXPECT_TRUE(o.detail.starts_with(c.detail)) << o.detail;
    std::vector<notify::Alert> got = n_.Got();
    if (c.alert.empty()) {
      EXPECT_EQ(got.size(), alerts);
    } else {
      // An assertion, so that back() is not reached when no alert came.
      ASSERT_EQ(got.size(), alerts + 1);
      EXPECT_EQ(got.back().key, c.alert);
    }
    EXPECT_EQ(Record(), "");  // only an applied upgrade writes it
  }
  // With neither reader nor upgrader the directive ends at its first check, before the keyring or
  // the channel is used.
  GuestUpdateTools none{.n = &n_};
  EXPECT_EQ(applyGuestUpdate(cfg_, base::Context::Background(),
                             api::Directive{.id = "d2", .kind = "update-vm", .payload = ""}, none,
                             log_.log())
                .detail,
            "no VM on this machine");
}

}  // namespace
}  // namespace pelmor::host
