/*
 * Pins the doctor's rows from three sides. Some tests run applyDoctor, directly or through the
 * dispatcher, and read the rows back from the JSON in the outcome's detail, so gathering facts and
 * judging them are covered together. RowsPerFactSet skips the gathering and hands judgeDoctor fact
 * sets built by hand, most of them copies of one healthy node with a single thing changed. The
 * certificate tests sign real certificates around a fixed moment and give them to certCheck. Row
 * order and texts are compared exactly, so a reworded detail or a moved row has to be changed here
 * too.
 */
#include "agent/host/doctor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/host/apps/catalog.h"
#include "agent/host/observe_test_guest.h"
#include "agent/host/run_alerts.h"
#include "base/crypto/ecdsa_p256.h"
#include "testing/nic/fake_network.h"
#include "testing/openssl_ca.h"
#include "testing/peer.h"
#include "testing/temp_dir.h"

namespace pelmor::host {
namespace {

using std::chrono::hours;
using std::chrono::seconds;
using ::testing::ElementsAre;

// Reduces each row to "name status" and keeps the order, so one comparison covers which rows
// appear, in what sequence and with which verdict.
std::vector<std::string> names(const std::vector<Check>& rows) {
  std::vector<std::string> out;
  for (const Check& c : rows) out.push_back(c.name + " " + c.status);
  return out;
}

// A cluster that is both primary and quorate. With the defaults it has no connected peer and its
// data is up to date, which the lone node below relies on for its passing role row.
model::Cluster serving(int64_t connected = 0, bool uptodate = true) {
  model::Cluster c;
  c.primary = true;
  c.quorate = true;
  c.connected = connected;
  c.uptodate = uptodate;
  return c;
}

// The null guest reader makes the guest row refuse, and judging stops there: no role, address or
// later row follows. The state is still "done", because the directive succeeded in giving an
// answer even though the answer is bad.
TEST(Doctor, NoGuestClientEndsAtTheGuestRow) {
  Config cfg;
  cfg.data_disk = "/nonexistent/data.raw";
  // The sources passed below are empty, so nothing reports on this adapter and its facts stay
  // unset. That is why the row reads "gone or down".
  cfg.net->Set(nic::Spec{.parent = "enp3s0"});
  api::Directive d;
  d.id = "d1";
  api::DirectiveOutcome o = applyDoctor(cfg, base::Context::Background(), d, nullptr, {});
  EXPECT_EQ(o.state, "done");
  EXPECT_EQ(
      o.detail,
      R"j([{"Name":"network","Status":"refuse","Detail":"enp3s0 is gone or down, so the guest is unreachable","Fix":"reconnect it; a replacement on the same network is picked up on its own within 30 minutes, and `pelmor alerts` says what the agent is waiting for"},)j"
      R"j({"Name":"data-disk","Status":"refuse","Detail":"/nonexistent/data.raw is missing -- your data volume lives on it","Fix":"reconnect the disk, then restart the agent: `pelmor stop`, then `pelmor start`"},)j"
      R"j({"Name":"guest","Status":"refuse","Detail":"the guest does not answer on its control channel: this agent holds no guest channel","Fix":"`pelmor logs` shows its console; if it does not come back, `pelmor rescue -yes` rebuilds it (your data volume is untouched)"}])j");
}

// Goes through the dispatcher instead of calling applyDoctor, to show that the registered "doctor"
// kind is wired to the inventory it was registered with.
TEST(Doctor, TheRegisteredKindAsksTheHostsAdapter) {
  testing::FakeNetwork net;
  net.Add(nic::Adapter{.name = "wlan0", .if_type = nic::kIfTypeWireless, .up = true});
  net.Add(nic::Adapter{.name = "eth0", .if_type = nic::kIfTypeEthernet, .up = true});
  // The bridge has the wireless adapter as its member. The first case expects "over Wi-Fi" for the
  // bridge, an answer that has to come from wlan0.
  net.AddBridge(nic::kBridgeName, {"wlan0"});
  net.Find(nic::kBridgeName)->up = true;
  const nic::Inventory inventory(net);
  Dispatcher dsp(nullptr, base::Logf{});
  registerOperatorKinds(dsp, nullptr, &inventory);
  struct Case {
    nic::Spec spec;
    std::string want;
  };
  // The two eth0 cases differ in the ipvtap flag alone, which changes the mode word in the detail
  // and not the verdict. The adapter eth1 was not added to the fake network, so it stands for one
  // that has been unplugged.
  const std::vector<Case> cases = {
      {{.parent = nic::kBridgeName, .bridge = true},
       "warn Pelmor bridge is up, over Wi-Fi (the guest's network hangs off it, bridge)"},
      {{.parent = "eth0"}, "pass eth0 is up (the guest's network hangs off it, macvtap)"},
      {{.parent = "eth0", .ipvtap = true},
       "pass eth0 is up (the guest's network hangs off it, ipvtap)"},
      {{.parent = "eth1"}, "refuse eth1 is gone or down, so the guest is unreachable"},
  };
  for (const Case& c : cases) {
    Config cfg;
    cfg.net->Set(c.spec);
    api::Directive d{"d1", "doctor", ""};
    const api::DirectiveOutcome o =
        dsp.dispatch(base::Context::Background(), cfg, d, Origin::kLocal, nullptr);
    // The detail carries the rows as JSON. They are decoded here so that the network row, which
    // comes first, can be compared by itself.
    base::Result<std::vector<Check>> rows = base::DecodeJson<std::vector<Check>>(o.detail);
    ASSERT_TRUE(rows) << o.detail;
    ASSERT_FALSE(rows->empty());
    EXPECT_EQ((*rows)[0].status + " " + (*rows)[0].detail, c.want);
  }
}

// Follows two facts from configuration to text: the catalog's newer app ends up in the update row,
// and the configured domain in the advice of the name service's row.
TEST(Doctor, AServingNodeNamesItsUpdatesAndTheNameServicesDomain) {
  catalogState catalog;
  catalog.loaded = true;
  manifest::App paperless;
  paperless.name = "paperless";
  paperless.title = "Paperless";
  paperless.version = "2.0";
  paperless.identity = "sha256:new";
  paperless.available = true;
  catalog.idx.apps = {paperless};
  Config cfg;
  cfg.catalog = &catalog;
  cfg.flock_name = "otter";
  cfg.nesk_domain = "names.example";
  AppSpec installed;
  // Installed as 1.9 with manifest sha256:old, while the catalog offers 2.0 with identity
  // sha256:new. Both version and identity differ, so an update is due.
  installed.name = "paperless";
  installed.version = "1.9";
  installed.manifest = "sha256:old";
  cfg.apps = {installed};
  FakeObservedGuest guest;
  guest.cluster.primary = true;
  guest.cluster.quorate = true;
  doctorSources sources;
  // Stands in for the name-service runner. "blocked" is the value that brings out the advice about
  // the router's DNS rebind protection.
  sources.nesk = [](doctorFacts& f) {
    f.nesk = "otter.names.example";
    f.nesk_resolves = "blocked";
  };
  const api::DirectiveOutcome o = applyDoctor(cfg, base::Context::Background(),
                                              api::Directive{"d1", "doctor", ""}, &guest, sources);
  base::Result<std::vector<Check>> rows = base::DecodeJson<std::vector<Check>>(o.detail);
  ASSERT_TRUE(rows) << o.detail;
  // Looked up by name because this test does not care about row order. The contains checks come
  // first, since operator[] would quietly add an empty row for a missing name.
  std::map<std::string, Check> by;
  for (const Check& c : *rows) by.emplace(c.name, c);
  ASSERT_TRUE(by.contains("nesk")) << o.detail;
  EXPECT_EQ(
      by["nesk"].fix,
      "use pelmor-otter.local, or allow names.example in your router's DNS rebind protection, then "
      "press Check again on the Pelmor dashboard");
  ASSERT_TRUE(by.contains("update")) << o.detail;
  // Title and version are the catalog's, 2.0, not those of the installed 1.9.
  EXPECT_EQ(by["update"].detail, "Paperless 2.0 is available");
}

// Each case lists the complete set of rows, so a row that should be absent is tested as firmly as
// one that should be there.
TEST(Doctor, RowsPerFactSet) {
  struct Case {
    std::string name;
    doctorFacts f;
    std::vector<std::string> want;
  };
  // Flock and service names are filled in although no such row is expected: a diskless node's list
  // ends at the role. The cluster is left at its defaults, which makes that role refuse.
  doctorFacts witness;
  witness.diskless = true;
  witness.parent = "wlan0";
  witness.parent_up = true;
  witness.wireless = true;
  witness.data_disk = "/d";
  witness.disk_found = true;
  witness.flock_name = "otter";
  witness.nesk = "otter.example.net";

  // The base for the other serving cases. No parent adapter or data disk is set, so its list
  // begins at the guest row.
  doctorFacts lone;
  lone.cluster = serving();
  lone.flock_name = "otter";
  lone.published = "otter";  // the publisher records the flock's name alone
  lone.probe = "http://10.0.0.5/health";
  lone.healthy = true;
  lone.vol_asked = true;
  // Exactly 10 %: 100 MiB free of 1000 MiB. This still passes, as the warning starts below a
  // tenth.
  lone.vol_free = 100 * (int64_t{1} << 20);
  lone.vol_tot = 1000 * (int64_t{1} << 20);
  lone.updates = {{"paperless", "Paperless", "2.1"}};

  doctorFacts full_vol = lone;
  // One byte less crosses the limit. It also shows that the detail rounds down, since 100 MiB less
  // a byte is printed as 99 MB.
  full_vol.vol_free -= 1;

  // Quorate but not primary, with its connected peer b in the Primary role. Role and replication
  // pass, so the refusal comes from the held address alone.
  doctorFacts standby;
  standby.peers = 1;
  standby.cluster.quorate = true;
  standby.cluster.connected = 1;
  standby.cluster.uptodate = true;
  standby.cluster.peers = {{.name = "b",
                            .node_id = 1,
                            .connected = true,
                            .role = "Primary",
                            .diskful = true,
                            .uptodate = true}};
  standby.flock_name = "otter";
  standby.held_vip = "192.168.1.50/24";
  // Set so that the missing update row means something: the list ends at the address although an
  // update is known.
  standby.updates = lone.updates;

  // The probe is still healthy in this copy, so the case shows that the router's refusal outweighs
  // a good probe. The later rows are judged as before.
  doctorFacts refused = lone;
  refused.refused = "the router leases no address";
  refused.refused_fix = "free one";

  const std::vector<Case> cases = {
      {"a witness gets at most four rows",
       witness,
       {"network warn", "data-disk pass", "guest pass", "role refuse"}},
      {"a lone node: no replication row",
       lone,
       {"guest pass", "role pass", "address pass", "name pass", "volume pass", "update pass"}},
      {"one byte under 10 % warns",
       full_vol,
       {"guest pass", "role pass", "address pass", "name pass", "volume warn", "update pass"}},
      {"a standby ends at the address",
       standby,
       {"guest pass", "role pass", "replication pass", "address refuse"}},
      {"a refusal wins",
       refused,
       {"guest pass", "role pass", "address refuse", "name pass", "volume pass", "update pass"}},
  };
  for (const Case& c : cases) {
    EXPECT_THAT(names(judgeDoctor(c.f)), ::testing::ElementsAreArray(c.want)) << c.name;
  }
  // The indexes below follow the lone node's order: 0 guest, 1 role, 2 address, 3 name, 4 volume,
  // 5 update. A new row in between shifts them.
  const std::vector<Check> rows = judgeDoctor(lone);
  EXPECT_EQ(rows[1].detail, "serving your home (a lone node, nothing to replicate to)");
  // The names the publisher announces, as a household would type them.
  EXPECT_EQ(rows[3].detail, "published as pelmor-otter.local and pelmor.local");
  // A second machine answering the shared name changes the name row's detail and fix. The fix
  // points to the name that carries the flock's own name.
  doctorFacts shared = lone;
  shared.other = "192.168.1.77";
  const std::vector<Check> shared_rows = judgeDoctor(shared);
  EXPECT_EQ(shared_rows[3].detail,
            "another pelmor at 192.168.1.77 also answers pelmor.local, so that name may open "
            "either one");
  EXPECT_EQ(shared_rows[3].fix,
            "this one is always pelmor-otter.local; use that name when it matters which");
  EXPECT_EQ(rows[4].detail, "100 MB free of 1000 MB");
  EXPECT_EQ(rows[5].detail, "Paperless 2.1 is available");
#ifdef _WIN32  // an administrator's console runs the command line as it is
  const std::string install = "`pelmor app install paperless`";
#else
  const std::string install = "`sudo pelmor app install paperless`";
#endif
  EXPECT_EQ(rows[5].fix,
            install + " updates it, and puts it back by itself if it does not come up");
  EXPECT_EQ(judgeDoctor(full_vol)[4].detail, "99 MB free of 1000 MB (under 10%)");
  EXPECT_EQ(judgeDoctor(refused)[2].detail, "the router leases no address");
  EXPECT_EQ(judgeDoctor(standby)[3].detail,
            "not serving, yet holding the home's address 192.168.1.50/24");
}

// One key and one signing request serve all the certificates of a test, so they differ in their
// validity period and not in their subject.
class CertCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ca_ = testing::OpensslCa::ForTest(dir_.path());
    // Without a CA nothing can be signed, so the key and the request are not made either.
    if (!ca_) return;
    auto key = crypto::EcdsaP256Key::Generate();
    ASSERT_TRUE(key);
    auto csr = key->CreateCsr("otter.example.net", {"otter.example.net"});
    ASSERT_TRUE(csr);
    csr_ = *csr;
  }
  // Issues a certificate valid from `from` to `until`. A failed signing is recorded and yields an
  // empty string, which certCheck would judge as "no certificate", so look at the first failure
  // reported.
  std::string sign(base::Time from, base::Time until) {
    auto cert = ca_->Sign(csr_, {"otter.example.net"}, from, until);
    EXPECT_TRUE(cert) << cert.error().message();
    return cert.value_or("");
  }

  // Declared before the CA that is given its path. Members are destroyed in reverse order, so the
  // directory outlasts the CA.
  testing::TempDir dir_;
  std::optional<testing::OpensslCa> ca_;
  std::string csr_;
  // 2030-06-01 00:00:00 UTC
  const base::Time now_ = std::chrono::sys_days{std::chrono::June / 1 / 2030};
};

// Each certificate sits right at a limit. From 2030-06-01 00:00:00, exactly 14 days ends on
// 2030-06-15 and passes, while a second less ends on 2030-06-14 at 23:59:59 and warns. An end
// equal to now already counts as expired, and a start one second ahead is not yet valid.
TEST_F(CertCheckTest, FourteenDaysAndASecondLessExpiredNotYetValidAndNotPEM) {
  const std::string days14 = sign(now_ - hours(24), now_ + hours(24 * 14));
  const std::string less = sign(now_ - hours(24), now_ + hours(24 * 14) - seconds(1));
  const std::string expired = sign(now_ - hours(48), now_);
  const std::string early = sign(now_ + seconds(1), now_ + hours(24 * 90));
  // Joins status, detail and fix into one string, and leaves out the slash when there is no fix,
  // so a pass is also checked for having none.
  auto check = [&](const std::string& pem) {
    Check c = certCheck(pem, std::nullopt, now_);
    return c.status + " " + c.detail + (c.fix.empty() ? "" : " / " + c.fix);
  };
  EXPECT_EQ(check(days14), "pass the certificate is valid until 2030-06-15");
  EXPECT_EQ(check(less),
            "warn the certificate expires on 2030-06-14 / renewal is due; `pelmor alerts` if it "
            "does not happen");
  EXPECT_EQ(check(expired),
            "refuse the certificate expired on 2030-06-01 / renewal did not happen; `pelmor "
            "alerts` may say why");
  EXPECT_EQ(check(early),
            "refuse the certificate is not valid yet -- this machine's clock is behind / see the "
            "clock check");
  EXPECT_EQ(check("not a certificate"),
            "refuse the certificate on the volume does not parse / it is replaced at the next "
            "renewal; until then browsers will refuse the page");
  // An empty PEM without an error is a normal state and passes. The next check gives the same
  // empty PEM with an error, and then the error is reported instead.
  EXPECT_EQ(check(""), "pass no certificate (none is issued without a Pelmor account)");
  EXPECT_EQ(certCheck("", base::Error("guest: read-cert: EOF"), now_).detail,
            "could not read the certificate: guest: read-cert: EOF");
  // Only the first block counts: an expired leaf before a good one is still expired.
  EXPECT_EQ(certCheck(expired + days14, std::nullopt, now_).status, "refuse");
}

}  // namespace
}  // namespace pelmor::host
