// The household's front door on the guest system image: the guest agent's own units start the
// proxy and the dashboard under systemd, two apps from a local registry run in pods behind it,
// and a household device in a network namespace on the guest's household link reaches it by
// name with curl and openssl, as a browser would.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/guestagent/client/client.h"
#include "agent/guestfirmware/conn.h"
#include "agent/platform/cgroup_unit_runner.h"
#include "agent/platform/qemu_launch.h"
#include "agent/platform/thick_disk.h"
#include "base/base64.h"
#include "base/clock.h"
#include "base/crypto/hmac.h"
#include "base/http/url.h"
#include "base/process.h"
#include "base/rfc3339.h"
#include "base/strings.h"
#include "testing/openssl_ca.h"
#include "testing/peer.h"
#include "testing/platform/debug_shell.h"
#include "testing/platform/guest_image.h"
#include "testing/platform/tcg_guest_spec.h"
#include "testing/registry/oci_registry.h"
#include "testing/temp_dir.h"
#include "tests/reverse_proxy/curl_answer.h"

namespace pelmor {
namespace {

using namespace std::chrono_literals;
using reverseproxy::test::Answer;
using reverseproxy::test::TargetOf;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr auto kAnswer = 60s;
constexpr char kGuest[] = "10.77.0.2";  // the guest's household address
// 64 characters, as the Files app's preparation keeps a gate key it finds.
constexpr char kFilesSecret[] = "files-gate-key-0b3e-files-gate-key-0b3e-files-gate-key-0b3e-0b3e";
constexpr char kProxyUnit[] = "pelmor-reverse-proxy.service";

// The scripts the gated app's busybox httpd runs: its health endpoint keeps every forwarded
// address a probe sends, and /cgi-bin/seen shows what reached the app.
constexpr char kHealthScript[] =
    "#!/bin/busybox sh\n"
    "[ -n \"$HTTP_X_FORWARDED_FOR\" ] && echo \"$HTTP_X_FORWARDED_FOR\" >> /www/probes.log\n"
    "printf 'Content-Type: text/plain\\r\\n\\r\\nok\\n'\n";
constexpr char kSeenScript[] =
    "#!/bin/busybox sh\n"
    "printf 'Content-Type: text/plain\\r\\n\\r\\n'\n"
    "echo \"uri=$REQUEST_URI\"\n"
    "echo \"user=$HTTP_X_FORWARDED_USER\"\n"
    "echo \"proto=$HTTP_X_FORWARDED_PROTO\"\n"
    "echo \"cookie=$HTTP_COOKIE\"\n"
    "echo \"jwt=$HTTP_X_JWT_ASSERTION\"\n";

class ProxyImageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string missing = testing::GuestImageMissing(); !missing.empty()) {
      PELMOR_SKIP_WITHOUT_PEER(missing);
      return;
    }
    for (const char* tool : {"docker-registry", "buildah", "curl", "openssl"}) {
      if (!base::LookPath(tool)) {
        PELMOR_SKIP_WITHOUT_PEER(fmt::format("{} is not installed (see scripts/packages)", tool));
        return;
      }
    }
    // The dashboard and the proxy run for real; the storage members and the apps unit have no
    // volume to work on here, so they stand in, and the apps converge through the verb.
    auto image = testing::BuildGuestImage(
        PELMOR_GUEST_AGENT_BINARY,
        {"pelmor-node-storage.service", "pelmor-primary-storage.service", "pelmor-apps.service"},
        {PELMOR_DASHBOARD_BINARY, PELMOR_REVERSE_PROXY_BINARY});
    ASSERT_TRUE(image) << image.error().message();
    image_ = image->path;
    auto opened = platform::CgroupUnitRunner::Open(fmt::format("pelmor-proxy-image-{}", getpid()));
    ASSERT_TRUE(opened) << opened.error().message();
    units_ = std::move(*opened);
    std::filesystem::create_directories(dir_.Path("disks"));
    ASSERT_TRUE(platform::AllocateThick(dir_.Path("disks/state.raw"), int64_t{128} << 20));
    ASSERT_NO_FATAL_FAILURE(HouseholdNamespace());
  }

  void TearDown() override {
    if (units_ != nullptr) {
      units_->UnitKill(std::string(platform::kGuestUnit));
      (void)units_->UnitStop(std::string(platform::kGuestUnit));
      if (HasFailure()) std::cerr << "console:\n" << Tail(dir_.Path("log/serial.log")) << "\n";
      ::rmdir(units_->root().c_str());
    }
    registry_.reset();
    if (!netns_.empty())
      (void)base::Run(base::Context::Background(), {"ip", "netns", "del", netns_});
  }

  static std::string Tail(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::string all(std::istreambuf_iterator<char>(in), {});
    return all.size() > 8000 ? all.substr(all.size() - 8000) : all;
  }

  // QEMU in a namespace of the test's own: its tap is the guest's household link, whose far end
  // is this namespace (the household's device, at .1); QEMU's user network reaches the
  // namespace's loopback, where the registry listens, at 10.0.2.2.
  void HouseholdNamespace() {
    netns_ = fmt::format("pelmor-px-{}", getpid());
    auto qemu = testing::QemuInNamespace(netns_, dir_.path(), "10.77.0.1/24");
    ASSERT_TRUE(qemu) << qemu.error().message();
  }

  platform::QEMUSpec Spec() const {
    platform::QEMUSpec s = testing::TcgGuestSpec(dir_.path(), dir_.Path("qemu"), image_, 1536);
    testing::OnTestTap(s);
    return s;
  }

  // Launches the image and waits for the agent's first answered hello.
  void Boot() {
    auto launched = platform::Launch(Within(2min), *units_, Spec());
    ASSERT_TRUE(launched) << launched.error().message();
    auto client = guestagent::Client::Dial(Within(kAnswer), Spec().control_sock);
    ASSERT_TRUE(client) << client.error().message();
    client_ = std::move(*client);
    const auto deadline = std::chrono::steady_clock::now() + 5min;
    base::Result<guestagent::Hello> hello = base::Fail(base::Error("no attempt"));
    while (std::chrono::steady_clock::now() < deadline) {
      hello = client_->Handshake(Within(5s));
      if (hello || hello.error().Is(guestfirmware::kErrChannelDown)) break;
      ASSERT_TRUE(platform::Running(base::Context::Background(), *units_, Spec()))
          << platform::LastLines(base::Context::Background(), Spec());
    }
    ASSERT_TRUE(hello) << hello.error().message();
    shell_ = std::make_unique<testing::DebugShell>(Spec().qmp_sock);
  }

  base::Context Within(base::Duration within) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), within);
    cancels_.push_back(cancel);
    return ctx;
  }

  // A command in the guest's root shell; its output without the console's carriage returns.
  std::string InGuest(const std::string& command, base::Duration within = 180s) {
    return shell_->Text(within, command);
  }

  // `command` again every second until its output is `want`, for at most `within`.
  std::string InGuestUntil(const std::string& command, const std::string& want,
                           base::Duration within) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    std::string said;
    while (std::chrono::steady_clock::now() < deadline) {
      said = InGuest(command);
      if (said == want) break;
      std::this_thread::sleep_for(1s);
    }
    return said;
  }

  // `data` into the guest's file `path`, through base64 so that any byte survives the console.
  void PutInGuest(const std::string& path, std::string_view data, const std::string& mode) {
    ASSERT_EQ(InGuest(fmt::format("mkdir -p $(dirname {0}) && echo {1} | base64 -d > {0} && "
                                  "chmod {2} {0} && echo ok",
                                  path, base::kBase64Std.Encode(data), mode)),
              "ok");
  }

  // `argv` from the household's device.
  std::vector<std::string> Household(std::vector<std::string> argv) const {
    argv.insert(argv.begin(), {"ip", "netns", "exec", netns_});
    return argv;
  }

  // One plain request from the household's device, as a browser on `host` makes it.
  Answer Browse(std::string_view host, std::string_view target, std::string_view cookie = "",
                std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {"curl", "-sS", "--max-time", "60",
                                     "-D",   "-",   "-H",         fmt::format("Host: {}", host)};
    if (!cookie.empty()) argv.insert(argv.end(), {"-H", fmt::format("Cookie: {}", cookie)});
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(fmt::format("http://{}{}", kGuest, target));
    return reverseproxy::test::CurlAnswer(Household(std::move(argv)));
  }

  // `host` over TLS, the name resolved to the guest as the household's resolver would and
  // checked against the test CA.
  Answer BrowseTls(const std::string& host, std::string_view target) {
    return reverseproxy::test::CurlAnswer(
        Household({"curl", "-sS", "--max-time", "60", "-D", "-", "--cacert", dir_.Path("ca/ca.pem"),
                   "--resolve", fmt::format("{}:443:{}", host, kGuest),
                   fmt::format("https://{}{}", host, target)}));
  }

  // The serial number of the certificate the TLS listener hands `host`, or openssl's complaint.
  std::string ServedSerial(const std::string& host) {
    base::RunResult shown = base::Run(
        Within(kAnswer),
        Household({"sh", "-c",
                   fmt::format("openssl s_client -connect {}:443 -servername {} </dev/null "
                               "2>&1 | openssl x509 -noout -serial 2>&1",
                               kGuest, host)}));
    return std::string(base::TrimSpace(shown.output));
  }

  // A pair for `names` from the test CA; the certificate's PEM, its key's in `key`.
  std::string Pair(testing::OpensslCa& ca, const std::vector<std::string>& names,
                   std::string& key) {
    const std::string n = std::to_string(++pairs_);
    auto made = base::RunChecked(
        Within(kAnswer),
        {"openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
         "-keyout", dir_.Path("key" + n + ".pem"), "-subj", "/CN=" + names[0], "-outform", "DER",
         "-out", dir_.Path("leaf" + n + ".der")});
    EXPECT_TRUE(made) << made.error().message();
    auto leaf = ca.Sign(dir_.ReadFile("leaf" + n + ".der"), names);
    EXPECT_TRUE(leaf) << leaf.error().message();
    key = dir_.ReadFile("key" + n + ".pem");
    return leaf.value_or("");
  }

  std::string ProxyPid() {
    return InGuest("systemctl show -p MainPID --value pelmor-reverse-proxy");
  }

  testing::TempDir dir_;
  std::string image_, netns_;
  std::unique_ptr<testing::OciRegistry> registry_;
  std::unique_ptr<platform::CgroupUnitRunner> units_;
  std::unique_ptr<guestagent::Client> client_;
  std::unique_ptr<testing::DebugShell> shell_;
  std::vector<base::CancelFunc> cancels_;
  int pairs_ = 0;
};

TEST_F(ProxyImageTest, ServesAppsByNameReloadsAndCarriesASignedInBrowserThroughTheGate) {
  if (IsSkipped()) return;
  auto started = testing::OciRegistry::Start(Within(5min), dir_.Path("registry"), netns_);
  ASSERT_TRUE(started) << started.error().message();
  registry_ = std::move(*started);
  std::filesystem::create_directories(dir_.Path("app/bin"));
  std::filesystem::copy_file("/bin/busybox", dir_.Path("app/bin/busybox"));
  auto web = registry_->PublishPinned(Within(5min), dir_.Path("app"), "pelmor-test/web", "1",
                                      {"/bin/busybox", "httpd", "-f", "-p", "8080", "-h", "/www"},
                                      "10.0.2.2");
  ASSERT_TRUE(web) << web.error().message();

  ASSERT_NO_FATAL_FAILURE(Boot());
  // The user network for the registry, and the household link under the name the proxy answers
  // mDNS on: the guest names its cards eth0, eth1, ... in slot order, and the launcher puts the
  // user network's card before the system link's.
  ASSERT_EQ(InGuest(fmt::format(
                "udevadm settle -t 60; u=$(ip -o link | awk -F': ' '/{}/ {{print $2}}'); h=$(ip -o "
                "link | awk -F': ' '/52:54:00:f5:03:46/ {{print $2}}'); echo $u $h; ip addr add "
                "10.0.2.15/24 dev $u && ip link set $u up && ip addr add 10.77.0.2/24 dev $h && ip "
                "link set $h up && echo up",
                testing::kGuestUserMac)),
            "eth0 eth1\nup");

  // Two apps: "files", which the gate guards, and "notes", open to the household.
  auto manifest = [&](const std::string& name, const std::string& health) {
    return fmt::format(
        R"({{"name":"{}","version":"1","containers":[{{"name":"web","image":"{}","primary":true,)"
        R"("port":8080,"healthPath":"{}","mounts":[{{"tier":"data","dir":"www","path":"/www"}}]}}]}})",
        name, *web, health);
  };
  ASSERT_EQ(InGuest(fmt::format(
                "mkdir -p /etc/containers/registries.conf.d /var/lib/pelmor/.apps && printf "
                "'[[registry]]\\nlocation = \"10.0.2.2:{}\"\\ninsecure = true\\n' > "
                "/etc/containers/registries.conf.d/pelmor-test.conf && echo 10.213.77 > "
                "/run/pelmor/pod.subnet && echo FLOCK_NAME=home > /run/pelmor/mdns.env && echo ok",
                registry_->port())),
            "ok");
  ASSERT_NO_FATAL_FAILURE(
      PutInGuest("/var/lib/pelmor/.apps/files.json", manifest("files", "/cgi-bin/health"), "0644"));
  ASSERT_NO_FATAL_FAILURE(
      PutInGuest("/var/lib/pelmor/.apps/notes.json", manifest("notes", "/"), "0644"));
  ASSERT_NO_FATAL_FAILURE(
      PutInGuest("/var/lib/pelmor/data/files/www/cgi-bin/health", kHealthScript, "0755"));
  ASSERT_NO_FATAL_FAILURE(
      PutInGuest("/var/lib/pelmor/data/files/www/cgi-bin/seen", kSeenScript, "0755"));
  ASSERT_NO_FATAL_FAILURE(
      PutInGuest("/var/lib/pelmor/data/notes/www/index.html", "the notes app\n", "0644"));
  ASSERT_NO_FATAL_FAILURE(PutInGuest("/var/lib/pelmor/data/files/www/probes.log", "", "0666"));
  ASSERT_NO_FATAL_FAILURE(
      PutInGuest("/run/pelmor/files/gate.key", std::string(kFilesSecret) + "\n", "0600"));
  auto converged = client_->AppConverge(Within(15min), "");
  ASSERT_TRUE(converged) << converged.error().message() << "\n"
                         << InGuest("journalctl -b --no-pager -n 40 | tr '\\n' '|'");

  // The chain up to the dashboard: the proxy's unit starts it with the unit's flags, and it
  // tells systemd it is ready once both listeners are bound.
  InGuest(
      "systemctl start pelmor-node-storage.service; systemctl start --no-block "
      "pelmor-dashboard.service; echo");
  EXPECT_EQ(InGuestUntil("systemctl is-active pelmor-reverse-proxy pelmor-dashboard | sort -u",
                         "active", 180s),
            "active")
      << InGuest("systemctl status --no-pager -n 20 pelmor-reverse-proxy pelmor-dashboard");
  const std::string pid = ProxyPid();
  EXPECT_THAT(InGuest("tr '\\0' ' ' < /proc/$(systemctl show -p MainPID --value "
                      "pelmor-reverse-proxy)/cmdline"),
              HasSubstr("pelmor-reverse-proxy -http :80 -listen :443 -cert "
                        "/var/lib/pelmor/tls/fullchain.pem -key /var/lib/pelmor/tls/key.pem "
                        "-fallback http://127.0.0.1:8087"));
  const std::string journal = "journalctl -b -o cat -u pelmor-reverse-proxy";
  EXPECT_THAT(InGuest(journal),
              HasSubstr("reverse-proxy: serving :80 (plain) + :443 (TLS, cert "
                        "/var/lib/pelmor/tls/fullchain.pem); routes from /run/pelmor/routes.json"));
  EXPECT_THAT(InGuest(journal + " | grep -c 'reverse-proxy: no cert yet'"), "1");

  // Plain HTTP: each app by its name, the rest to the dashboard, the proxy's own health.
  Answer notes = Browse("pelmor-home-notes.local", "/");
  EXPECT_EQ(notes.status, 200) << notes.body;
  EXPECT_EQ(notes.body, "the notes app\n");
  EXPECT_EQ(Browse("Pelmor-Notes.local.:80", "/").body, "the notes app\n");
  Answer health = Browse(kGuest, "/healthz");
  EXPECT_EQ(health.status, 200);
  EXPECT_THAT(health.body, HasSubstr("ok: reverse proxy up, 2 app(s) routed: files notes"));
  Answer elsewhere = Browse("nobody.example", "/?code=nothing");
  EXPECT_NE(elsewhere.status, 0) << elsewhere.body;
  EXPECT_THAT(elsewhere.body, HasSubstr("no code is outstanding"));
  // No pair yet: the handshake fails and the plain listener serves on.
  EXPECT_THAT(ServedSerial("pelmor-home-notes.local"), Not(HasSubstr("serial=")));

  // The forwarded-address probes reached the gated app's health endpoint at the start; a start
  // of the app signals the proxy, which probes again.
  const std::string probes = "cat /var/lib/pelmor/data/files/www/probes.log 2>/dev/null | wc -l";
  const std::string probed = InGuestUntil(probes, "1", 120s);
  EXPECT_EQ(probed, "1");
  InGuest("systemctl restart pelmor-files-web.service; echo");
  EXPECT_EQ(InGuestUntil(probes, "2", 180s), "2")
      << InGuest("journalctl -b -o cat -u pelmor-files-web | tail -n 20");
  EXPECT_EQ(ProxyPid(), pid);

  // A signed-in browser into the gated app: the dashboard's sign-in through the proxy, then the
  // app's host, the open page and a hop code, the code redeemed, the cookie, the app.
  auto issued = base::OffsetTime{base::RealClock().Now(), 0};
  ASSERT_TRUE(client_->DashboardHandoff(Within(kAnswer),
                                        dashboard::Handoff{"c0de", "Ann", "", "", issued}));
  Answer signed_in = Browse("pelmor.local", "/?code=c0de");
  ASSERT_EQ(signed_in.status, 303) << signed_in.body;
  ASSERT_THAT(signed_in.cookie, ::testing::StartsWith("pelmor_session="));
  Answer bounce = Browse("pelmor-home-files.local", "/cgi-bin/seen?sort=name");
  ASSERT_EQ(bounce.status, 303) << bounce.body;
  EXPECT_THAT(bounce.location, HasSubstr("/open/files?host=pelmor-home-files.local&to="));
  const auto bounce_url = http::ParseUrl(bounce.location);
  ASSERT_TRUE(bounce_url);
  Answer hop = Browse(bounce_url->host, TargetOf(bounce.location), signed_in.cookie);
  ASSERT_EQ(hop.status, 303) << hop.body;
  ASSERT_THAT(hop.location, ::testing::StartsWith("http://pelmor-home-files.local/cgi-bin/seen"));
  const std::string code =
      http::ParseQuery(http::ParseUrl(hop.location)->raw_query).values.Get("pelmor_hop");
  ASSERT_FALSE(code.empty()) << hop.location;

  // Only the proxy gets answers from the gate endpoints: not a process on the guest's loopback
  // that learned the code, not a browser through the proxy.
  EXPECT_EQ(InGuest(fmt::format(
                "bash -c 'exec 3<>/dev/tcp/127.0.0.1/8087; printf \"POST /gate/redeem "
                "HTTP/1.0\\r\\nHost: x\\r\\nContent-Type: application/x-www-form-urlencoded"
                "\\r\\nContent-Length: {}\\r\\n\\r\\ncode={}\" >&3; head -n 1 <&3'",
                code.size() + 5, code)),
            "HTTP/1.1 404 Not Found");
  EXPECT_EQ(Browse("pelmor.local", "/gate/check?app=files").status, 404);

  Answer redeemed = Browse("pelmor-home-files.local", TargetOf(hop.location));
  ASSERT_EQ(redeemed.status, 303) << redeemed.body;
  EXPECT_EQ(redeemed.location, "/cgi-bin/seen?sort=name");
  EXPECT_EQ(redeemed.cookie, signed_in.cookie) << "the dashboard's session, carried over";
  Answer inside = Browse("pelmor-home-files.local", "/cgi-bin/seen?sort=name&jwt=forged",
                         redeemed.cookie + "; theme=dark", {"-H", "X-JWT-Assertion: forged"});
  ASSERT_EQ(inside.status, 200) << inside.body;
  EXPECT_THAT(inside.body, HasSubstr("uri=/cgi-bin/seen?sort=name\n"));
  EXPECT_THAT(inside.body, HasSubstr("cookie=theme=dark\n"));
  EXPECT_THAT(inside.body, HasSubstr("user=\n"));  // the assertion alone names the user
  EXPECT_THAT(inside.body, Not(HasSubstr("forged")));
  const size_t at = inside.body.find("jwt=");
  ASSERT_NE(at, std::string::npos);
  const std::string jwt = inside.body.substr(at + 4, inside.body.find('\n', at) - at - 4);
  EXPECT_EQ(jwt.substr(jwt.rfind('.') + 1), base::kBase64RawUrl.Encode(crypto::HmacSha256(
                                                kFilesSecret, jwt.substr(0, jwt.rfind('.')))));
  const std::vector<std::string> parts = base::Split(jwt, ".");
  ASSERT_EQ(parts.size(), 3u) << jwt;
  EXPECT_THAT(base::kBase64RawUrl.Decode(parts[1]).value_or(""), HasSubstr(R"("sub":"owner")"));

  // A pair from cert.write is served without a restart, and so is the next one.
  std::filesystem::create_directories(dir_.Path("ca"));
  auto ca = testing::OpensslCa::Create(dir_.Path("ca"));
  ASSERT_TRUE(ca) << ca.error().message();
  const std::vector<std::string> names = {"pelmor-home-notes.local", "pelmor-home-files.local"};
  std::string key;
  std::string cert = Pair(*ca, names, key);
  ASSERT_TRUE(client_->WriteCert(Within(kAnswer), cert, key));
  Answer secure = BrowseTls("pelmor-home-notes.local", "/");
  EXPECT_EQ(secure.status, 200) << secure.body;
  EXPECT_EQ(secure.body, "the notes app\n");
  const std::string first_serial = ServedSerial("pelmor-home-notes.local");
  EXPECT_THAT(first_serial, HasSubstr("serial="));
  cert = Pair(*ca, names, key);
  ASSERT_TRUE(client_->WriteCert(Within(kAnswer), cert, key));
  const std::string second_serial = ServedSerial("pelmor-home-notes.local");
  EXPECT_THAT(second_serial, HasSubstr("serial="));
  EXPECT_NE(second_serial, first_serial);
  EXPECT_EQ(BrowseTls("pelmor-home-notes.local", "/").body, "the notes app\n");

  // A key that does not fit its certificate: the last good pair stays, and the failure is
  // logged once however many handshakes meet it.
  std::string other_key;
  cert = Pair(*ca, names, other_key);
  ASSERT_TRUE(client_->WriteCert(Within(kAnswer), cert, key));
  EXPECT_EQ(ServedSerial("pelmor-home-notes.local"), second_serial);
  EXPECT_EQ(ServedSerial("pelmor-home-files.local"), second_serial);
  EXPECT_EQ(InGuest(journal + " | grep -c 'reverse-proxy: cert reload failed, keeping the current "
                              "cert: tls: private key does not match public key'"),
            "1");

  // A routes change (the flock renamed) is read at the next request.
  ASSERT_TRUE(client_->SetMDNSName(Within(kAnswer), "elsewhere"));
  EXPECT_EQ(Browse("pelmor-elsewhere-notes.local", "/").body, "the notes app\n");
  // A table that does not parse keeps the current one, logged once.
  InGuest("echo '{' > /run/pelmor/routes.json; echo");
  EXPECT_EQ(Browse("pelmor-elsewhere-notes.local", "/").body, "the notes app\n");
  EXPECT_EQ(Browse("pelmor-elsewhere-files.local", "/").status, 303);
  EXPECT_EQ(InGuest(journal + " | grep -c 'reverse-proxy: routes reload failed, keeping the "
                              "current table'"),
            "1");
  EXPECT_EQ(ProxyPid(), pid) << "one proxy all along";
}

}  // namespace
}  // namespace pelmor
