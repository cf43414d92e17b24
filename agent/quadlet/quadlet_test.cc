/*
 * Pins the quadlet text and unit names rendered from a handful of sample manifests. Small builders
 * make the manifests. The golden cases pass them through Render and compare Rendered::String()
 * with stored text, and the other cases check single rules by exact strings: name lists, escaping,
 * hooks, image-only output, validation errors, time-outs and folder lists. Builders return a fresh
 * Manifest by value, so a case can alter its copy without affecting another.
 */
#include "agent/quadlet/quadlet.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/setenv.h"
#include "testing/golden.h"

namespace pelmor::quadlet {
namespace {

using manifest::Container;
using manifest::Manifest;
using ::testing::ElementsAre;

// Repeats one character to the 64 hex digits of a SHA-256 digest. Each sample image takes a
// different digit, so a reference that lands in the wrong file shows in the text.
std::string digest(char c) { return "@sha256:" + std::string(64, c); }

class QuadletTest : public ::testing::Test {};

Container primary(std::string name, std::string image, std::int64_t port) {
  Container c;
  c.name = std::move(name);
  c.image = std::move(image);
  c.primary = true;
  c.port = port;
  c.health_path = "/";
  return c;
}

// The host network case. Its 512 MB need renders as MemoryMax=2048M and MemorySwapMax=512M, and
// its size of 1,000,000,000 bytes gives TimeoutStartSec=1900.
Manifest homeAssistant() {
  Manifest m;
  m.name = "home-assistant";
  m.version = "2024.6.1";
  m.network = "host";
  m.min_memory_mb = 512;
  m.size = 1'000'000'000;
  m.installed_size = 1'500'000'000;
  Container c = primary("core", "ghcr.io/home-assistant/home-assistant" + digest('1'), 8123);
  c.mounts = {{"data", "config", "/config"}, {"files", "media", "/media"}};
  c.env = {{"TZ", "Europe/Berlin"}};
  m.containers = {c};
  return m;
}

// With an address both ports are published, as 1883:1883 and 9001:9001. Without one the IP and
// PublishPort lines are left out, hence the two goldens made from this manifest.
Manifest mosquitto() {
  Manifest m;
  m.name = "mosquitto";
  m.version = "2.0.18";
  m.ports = {1883, 9001};
  Container c = primary("broker", "docker.io/library/eclipse-mosquitto" + digest('2'), 1883);
  c.mounts = {{"data", "data", "/mosquitto/data"}, {"unversioned", "log", "/mosquitto/log"}};
  m.containers = {c};
  return m;
}

Manifest mealie() {
  Manifest m;
  m.name = "mealie";
  m.version = "v1.9.0";
  m.network = "private";
  m.min_memory_mb = 256;
  // One byte short of a full second at the pull rate: 4,999,992 bits against 5,000,000 per second,
  // so the time-out is the bare 300 second allowance.
  m.size = 624'999;
  m.installed_size = 700'000;
  Container c = primary("app", "ghcr.io/mealie-recipes/mealie" + digest('3'), 9000);
  c.mounts = {{"data", "data", "/app/data"}};
  // Given out of key order; the rendering puts ALLOW_SIGNUP before BASE_URL.
  c.env = {{"BASE_URL", "http://pelmor-mealie.local"}, {"ALLOW_SIGNUP", "false"}};
  m.containers = {c};
  return m;
}

Manifest files() {
  Manifest m;
  m.name = "files";
  m.version = "0.7.4";
  Container c = primary("browser", "ghcr.io/gtsteffaniak/filebrowser" + digest('4'), 80);
  c.mounts = {{"data", "db", "/home/filebrowser/data"}};
  m.containers = {c};
  return m;
}

// A catalog app with two containers: mounts given out of order, a worker without data, and
// environment values that need escaping.
Manifest catalogApp() {
  Manifest m;
  m.name = "paperless";
  m.version = "2.10.2";
  m.ports = {8000};
  m.min_memory_mb = 1024;
  Container web = primary("web", "ghcr.io/paperless-ngx/paperless-ngx" + digest('5'), 8000);
  // The exact reverse of the order by container path, in which containerLines writes the Volume
  // lines: consume, data, media.
  web.mounts = {{"files", "media", "/usr/src/paperless/media"},
                {"data", "data", "/usr/src/paperless/data"},
                {"cache", "consume", "/usr/src/paperless/consume"}};
  // The date order renders as %%d.%%m.%%Y and the secret as a\"b\\c$$HOME$${PATH}.
  web.env = {{"PAPERLESS_URL", "http://pelmor-paperless.local"},
             {"PAPERLESS_DATE_ORDER", "%d.%m.%Y"},
             {"PAPERLESS_OCR_LANGUAGES", "deu eng"},
             {"PAPERLESS_SECRET", R"(a"b\c$HOME${PATH})"}};
  Container redis;
  redis.name = "redis";
  redis.image = "docker.io/library/redis" + digest('6');
  // "/data" is only the path inside the container. The tier is cache, so this container gets no
  // ExecStartPre or ExecStopPost hook.
  redis.mounts = {{"cache", "redis", "/data"}};
  m.containers = {web, redis};
  return m;
}

// The podman generator test reads every .txt file in this same folder, so a golden added here must
// also be accepted by the real generator.
void expectGolden(const std::string& name, const std::string& text) {
  testing::ExpectGolden(std::string(PELMOR_QUADLET_TESTDATA) + "/" + name + ".txt", text);
}

TEST_F(QuadletTest, GoldenRenderings) {
  struct Case {
    std::string golden;
    Manifest m;
    std::string address;
  };
  for (const Case& c : std::vector<Case>{
           {"home-assistant", homeAssistant(), "10.89.0.5"},
           {"mosquitto", mosquitto(), "10.89.0.6"},
           {"mosquitto-no-address", mosquitto(), ""},
           {"mealie", mealie(), "10.89.0.7"},
           {"files", files(), "10.89.0.8"},
           {"paperless", catalogApp(), "10.89.0.9"},
       }) {
    auto r = Render(c.m, c.address);
    ASSERT_TRUE(r.has_value()) << c.golden << ": " << r.error().message();
    EXPECT_EQ(r->address, c.address);
    expectGolden(c.golden, r->String());
  }
}

TEST_F(QuadletTest, NamesAndUnitLists) {
  auto r = Render(catalogApp(), "");
  ASSERT_TRUE(r.has_value());
  // Units follow the manifest's container order, web before redis, after the pod's service.
  EXPECT_THAT(r->units, ElementsAre("pelmor-paperless-pod.service", "pelmor-paperless-web.service",
                                    "pelmor-paperless-redis.service"));
  EXPECT_THAT(r->container_units,
              ElementsAre("pelmor-paperless-web.service", "pelmor-paperless-redis.service"));
  EXPECT_THAT(r->image_units, ElementsAre("pelmor-paperless-web-image.service",
                                          "pelmor-paperless-redis-image.service"));
  EXPECT_EQ(r->image_refs.at("pelmor-paperless-redis-image.service"),
            "docker.io/library/redis" + digest('6'));
  std::vector<std::string> names;
  for (const auto& [name, text] : r->files) names.push_back(name);
  // File names come in byte order instead: redis before web, and the pod last because "-" sorts
  // before ".".
  EXPECT_THAT(names, ElementsAre("pelmor-paperless-redis.container", "pelmor-paperless-redis.image",
                                 "pelmor-paperless-web.container", "pelmor-paperless-web.image",
                                 "pelmor-paperless.pod"));
  EXPECT_EQ(PodName("a"), "pelmor-a");
  EXPECT_EQ(ContainerName("a", "b"), "pelmor-a-b");
}

TEST_F(QuadletTest, OrderOfMountsAndEnvironmentDoesNotChangeTheText) {
  Manifest a = catalogApp();
  Manifest b = catalogApp();
  // Reversing the sample's mounts puts them in path order already, so one side needs sorting and
  // the other does not. The paths are distinct, which leaves the sort just one possible result.
  std::reverse(b.containers[0].mounts.begin(), b.containers[0].mounts.end());
  auto ra = Render(a, "10.0.0.1");
  auto rb = Render(b, "10.0.0.1");
  ASSERT_TRUE(ra && rb);
  EXPECT_EQ(ra->String(), rb->String());
}

TEST_F(QuadletTest, HostNetworkIgnoresTheAddress) {
  auto r = Render(homeAssistant(), "10.0.0.1");
  ASSERT_TRUE(r.has_value());
  // Compares the whole file, so a stray IP or PublishPort line would fail as well.
  EXPECT_EQ(r->files.at("pelmor-home-assistant.pod"),
            "[Pod]\nPodName=pelmor-home-assistant\nExitPolicy=continue\nNetwork=host\n");
}

TEST_F(QuadletTest, EnvironmentStaysOneWord) {
  struct Case {
    std::string value;
    std::string line;
  };
  for (const Case& c : std::vector<Case>{
           {"plain", R"(Environment="K=plain")"},
           {"a b", R"(Environment="K=a b")"},
           {"100%", R"(Environment="K=100%%")"},
           {R"(x" Y="z)", R"(Environment="K=x\" Y=\"z")"},
           {R"(C:\dir\)", R"(Environment="K=C:\\dir\\")"},
           {"$HOME ${A}", R"(Environment="K=$$HOME $${A}")"},
           {"'q'", R"(Environment="K='q'")"},
           {"", R"(Environment="K=")"},
       }) {
    EXPECT_EQ(internal::environmentLine("K", c.value), c.line) << c.value;
  }
}

TEST_F(QuadletTest, HooksFollowTheBinaryFolder) {
  // Whatever the environment says: main hands the folders in.
  ASSERT_TRUE(base::Setenv("PELMOR_BIN_DIR", "/elsewhere"));
  // The hooks are rendered because this app mounts the data tier.
  auto r = Render(mealie(), "", apps::GuestFolders{.bin_dir = "/opt/pelmor"});
  ASSERT_TRUE(r.has_value());
  const std::string& text = r->files.at("pelmor-mealie-app.container");
  EXPECT_NE(text.find("ExecStartPre=-/opt/pelmor/pelmor-guest-agent --app-starting=mealie\n"),
            std::string::npos);
  EXPECT_NE(text.find("ExecStopPost=-/opt/pelmor/pelmor-guest-agent --app-stopped=mealie\n"),
            std::string::npos);
  ASSERT_TRUE(base::Unsetenv("PELMOR_BIN_DIR"));
  EXPECT_EQ(internal::agentBin({}), "/var/lib/pelmor-bin/pelmor-guest-agent");
}

TEST_F(QuadletTest, ImagesOnlyHoldImageFiles) {
  auto r = Images(catalogApp());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->files.size(), 2u);
  // Ends after the reference: unlike Render, Images adds no [Service] section with a time-out.
  EXPECT_EQ(r->files.at("pelmor-paperless-web.image"),
            "[Image]\nImage=ghcr.io/paperless-ngx/paperless-ngx" + digest('5') + "\n");
  EXPECT_THAT(r->image_units, ElementsAre("pelmor-paperless-web-image.service",
                                          "pelmor-paperless-redis-image.service"));
  EXPECT_EQ(r->image_refs.size(), 2u);
  EXPECT_TRUE(r->units.empty());
  EXPECT_TRUE(r->container_units.empty());
  EXPECT_TRUE(r->address.empty());
}

TEST_F(QuadletTest, InvalidManifestGivesItsValidationError) {
  Manifest m = mealie();
  // The colon would add a third field to the Volume line, which podman reads as mount options.
  m.containers[0].mounts[0].path = "/data:rw";
  // Both entry points validate before rendering and must hand back the same error.
  for (auto r : {Render(m, "10.0.0.1"), Images(m)}) {
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(manifest::kErrInvalid));
    EXPECT_EQ(r.error().message(), base::MessageOf(m.Validate()));
  }
}

TEST(PullTimeoutTest, ScalesWithTheDownload) {
  using std::chrono::seconds;
  EXPECT_EQ(PullTimeout(0), seconds(2700));
  EXPECT_EQ(PullTimeout(-5), seconds(2700));
  // 1,000,000,000 / 5,000,000 * 8 = 1600 seconds, plus the 300 second allowance. At 625,000 bytes
  // the download reaches its first whole second, hence 301.
  EXPECT_EQ(PullTimeout(1'000'000'000), seconds(1900));
  EXPECT_EQ(PullTimeout(624'999), seconds(300));
  EXPECT_EQ(PullTimeout(625'000), seconds(301));
  // Far past any real size: no overflow, a time-out that still means "very long".
  EXPECT_GT(PullTimeout(std::numeric_limits<std::int64_t>::max()), seconds(1'000'000'000));
}

TEST(SubdirsTest, SortedAndUnique) {
  Manifest m = catalogApp();
  Container other = m.containers[1];
  other.name = "worker";
  // Repeats the web container's data/data under another container path. Subdirs ignores that path,
  // so the folder is listed once.
  other.mounts = {{"data", "data", "/x"}};
  m.containers.push_back(other);
  EXPECT_THAT(Subdirs(m), ElementsAre("cache/consume", "cache/redis", "data/data", "files/media"));
  EXPECT_TRUE(Subdirs(Manifest{}).empty());
}

TEST(AreaTest, TierAndApp) { EXPECT_EQ(Area("files", "mealie"), "/var/lib/pelmor/files/mealie"); }

}  // namespace
}  // namespace pelmor::quadlet
