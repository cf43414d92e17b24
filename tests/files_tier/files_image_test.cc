// The files tier on the guest system image, booted through the host's launch code under TCG: the
// Files app's container (a stand-in from the local registry, given the view at /srv as a slave
// mount) sees the hourly versions the daemon's tick takes and prunes, and the areas of apps
// installed and uninstalled, all without a restart; the daemon and a `--converge` one-shot
// refreshing the view at once leave each bind mounted once.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agent/guestagent/core/paths.h"
#include "base/json.h"
#include "base/process.h"
#include "base/strings.h"
#include "base/tz/layouts.h"
#include "base/tz/location.h"
#include "shared/manifest/snapshot.h"
#include "testing/host/app_image_fixture.h"

namespace pelmor {
namespace {

using namespace std::chrono_literals;
using guestagent::internal::LastElement;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr char kView[] = "/run/pelmor/files-view";
constexpr char kVersions[] = "/var/lib/pelmor/files/.snapshots";
constexpr char kAgent[] = "/usr/lib/pelmor/pelmor-guest-agent";
// The one-shot's environment as pelmor-apps.service gives it.
constexpr char kOneShotEnv[] = "env PATH=/etc/pelmor/tools/bin:/usr/sbin:/usr/bin:/sbin:/bin";
// The Files container's own name, as the rendered unit gives it.
constexpr char kFilesContainer[] = "pelmor-files-web";

// "2026-12-27 Sun 12.05": a version's folder as the household reads it in a UTC guest.
std::string VersionFolder(const std::string& member) {
  const auto name = manifest::ParseSnapshotMember(member);
  EXPECT_TRUE(name) << member;
  if (!name) return "";
  const tz::CivilTime t = tz::UTC().At(name->at);
  return fmt::format("{:04}-{:02}-{:02} {} {:02}.{:02}", t.year, t.month, t.day,
                     tz::WeekdayAbbreviation(t.weekday), t.hour, t.minute);
}

class FilesImageTest : public testing::AppImageTest {
 protected:
  FilesImageTest() : AppImageTest("fi") {}

  static void SetUpTestSuite() { BuildImage(PELMOR_GUEST_AGENT_BINARY); }

  // A manifest whose one container runs `image` on `port` with `mounts` (JSON array members).
  static std::string Manifest(const std::string& app, const std::string& image, int port,
                              const std::string& mounts) {
    return fmt::format(
        R"({{"name":"{0}","version":"1","size":1000000,"installedSize":2000000,)"
        R"("minMemoryMB":64,"ports":[{2}],"containers":[{{"name":"web","image":"{1}",)"
        R"("mounts":[{3}],"primary":true,"port":{2},"healthPath":"/version"}}]}})",
        app, image, port, mounts);
  }

  // The registry with the two apps' images, the guest booted as a lone serving node with a btrfs
  // data volume under simple quotas, and the host's dispatcher for it. The folders the Files
  // app's adapter prepares stand made.
  void Serve() {
    ASSERT_NO_FATAL_FAILURE(StartRegistry());
    std::filesystem::create_directories(dir_.Path("app/bin"));
    std::filesystem::create_directories(dir_.Path("app/www"));
    std::filesystem::copy_file("/bin/busybox", dir_.Path("app/bin/busybox"));
    // Each app publishes its own port on the guest.
    const std::map<std::string, int> ports{{"notes", 8080}, {"files", 8081}};
    for (const auto& [app, port] : ports) {
      auto ref = registry_->PublishPinned(
          Within(10min), dir_.Path("app"), "pelmor-test/" + app, "1",
          {"/bin/busybox", "sh", "-c",
           fmt::format("echo up > /www/version; exec /bin/busybox httpd -f -p {} -h /www", port)},
          testing::kGuestRegistryHost);
      ASSERT_TRUE(ref) << ref.error().message();
      refs_[app] = *ref;
    }
    catalog_["notes"] = Manifest("notes", refs_["notes"], ports.at("notes"),
                                 R"({"tier":"files","dir":"docs","path":"/docs"})");
    catalog_["files"] = Manifest("files", refs_["files"], ports.at("files"), "");
    ASSERT_NO_FATAL_FAILURE(BootServing());
  }

  // The daemon's tick, started over the control channel and waited for: its report.
  guestagent::FilesTickReport Tick() {
    auto begun = client_->client().FilesTick(Within(60s));
    EXPECT_TRUE(begun) << begun.error().message();
    for (auto deadline = std::chrono::steady_clock::now() + 10min;
         std::chrono::steady_clock::now() < deadline;) {
      auto state = client_->client().FilesTickResult(Within(60s));
      EXPECT_TRUE(state) << state.error().message();
      if (!state) break;
      if (state->report) {
        fmt::print("files image: tick {}\n", base::EncodeJson(*state->report).value_or(""));
        return *state->report;
      }
      std::this_thread::sleep_for(1s);  // a poll interval, not an ordering
    }
    ADD_FAILURE() << "the tick never reported";
    return {};
  }

  // The directories the Files container sees under /srv, and what it reads in each file.
  std::string Seen() {
    return Shell(fmt::format(
        "podman exec {} /bin/busybox sh -c 'cd /srv && /bin/busybox find . -mindepth 1 | "
        "/bin/busybox sort | while read -r p; do if [ -f \"$p\" ]; then echo \"$p: $(cat "
        "\"$p\")\"; else echo \"$p\"; fi; done'",
        kFilesContainer));
  }

  // The view's mount points in the guest's mount table, each as often as it is mounted.
  std::vector<std::string> Mounts() {
    std::vector<std::string> points = base::SplitLines(
        Shell(fmt::format("awk '$5 ~ \"^{}/\" {{print $5}}' /proc/self/mountinfo | sort", kView)));
    for (std::string& p : points) {
      p = guestagent::internal::UnescapeMountPath(p.substr(std::string(kView).size() + 1));
    }
    return points;
  }

  // The container's identity and start: the same across the test means it never restarted.
  std::string FilesContainerStart() {
    return Shell(fmt::format("podman inspect -f '{{{{.Id}}}} {{{{.State.StartedAt}}}}' {}",
                             kFilesContainer));
  }

  std::map<std::string, std::string> refs_;  // app -> pinned image
};

TEST_F(FilesImageTest, TheFilesContainerSeesVersionsComeAndGoAndTwoRefreshesAgree) {
  ASSERT_NO_FATAL_FAILURE(Serve());
  ASSERT_NO_FATAL_FAILURE(Install("notes"));
  ASSERT_EQ(Shell("echo first > /var/lib/pelmor/files/notes/docs/photo && sync && echo ok"), "ok");
  // A version of a month ago (the age rule drops it at the next version taken), planted as the
  // pass would have taken it.
  const std::string old_member = LastElement(manifest::SnapshotMember(
      "notes", "clock",
      std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now() - 800h)));
  ASSERT_EQ(Shell(fmt::format("mkdir -p {0} && btrfs -q subvolume snapshot -r "
                              "/var/lib/pelmor/files/notes {0}/{1} && echo '{{\"app\":\"notes\","
                              "\"trigger\":\"clock\"}}' > {0}/{1}.json && echo ok",
                              kVersions, old_member)),
            "ok");
  // The Files app's install converges, which shows the area and the old version.
  ASSERT_NO_FATAL_FAILURE(Install("files"));
  const std::string started = FilesContainerStart();
  const std::string old_folder = "Notes/Versions/" + VersionFolder(old_member);
  EXPECT_EQ(Seen(), fmt::format("./Notes\n./Notes/Versions\n./{0}\n./{0}/docs\n./{0}/docs/photo: "
                                "first\n./Notes/docs\n./Notes/docs/photo: first",
                                old_folder));

  // The tick takes the hour's version and prunes the old one; the container sees both at once.
  guestagent::FilesTickReport report = Tick();
  ASSERT_EQ(report.taken.size(), 1u);
  EXPECT_THAT(report.pruned, ElementsAre(std::string(kVersions) + "/" + old_member));
  EXPECT_THAT(report.errors, IsEmpty());
  const std::string new_folder = "Notes/Versions/" + VersionFolder(LastElement(report.taken[0]));
  ASSERT_EQ(Shell("echo second > /var/lib/pelmor/files/notes/docs/photo && echo ok"), "ok");
  EXPECT_EQ(Seen(), fmt::format("./Notes\n./Notes/Versions\n./{0}\n./{0}/docs\n./{0}/docs/photo: "
                                "first\n./Notes/docs\n./Notes/docs/photo: second",
                                new_folder));
  EXPECT_EQ(Shell(fmt::format("podman exec {} /bin/busybox touch '/srv/{}/docs/x' 2>/dev/null "
                              "&& echo written || echo refused",
                              kFilesContainer, new_folder)),
            "refused")
      << "a version is read-only in the view";
  // In byte order, as sort(1) gives them: "Versions" before "docs".
  const std::vector<std::string> wanted{new_folder + "/docs", "Notes/docs"};
  EXPECT_EQ(Mounts(), wanted);

  // Every bind gone from under both, then the daemon's tick and a converge one-shot refresh at
  // once: each bind is back exactly once, and the container sees the tree as before.
  const std::string before = Seen();
  ASSERT_EQ(
      Shell(fmt::format("awk '$5 ~ \"^{}/\" {{print $5}}' /proc/self/mountinfo | sort -r | "
                        "sed 's/\\\\040/ /g' | while read -r m; do umount -l \"$m\"; done; echo ok",
                        kView)),
      "ok");
  EXPECT_EQ(Mounts(), std::vector<std::string>{});
  ASSERT_EQ(Shell(fmt::format("(for i in 1 2 3; do {} {} --converge >/tmp/converge.$i.log 2>&1 & "
                              "done); echo ok",
                              kOneShotEnv, kAgent)),
            "ok");
  report = Tick();
  EXPECT_THAT(report.errors, IsEmpty());
  ASSERT_EQ(Shell("while pgrep -f 'pelmor-guest-agent --converge' >/dev/null; do sleep 0.2; "
                  "done; grep -ih 'files view' /tmp/converge.*.log; echo ok",
                  10min),
            "ok");
  EXPECT_EQ(Mounts(), wanted);
  EXPECT_EQ(Seen(), before);

  // The uninstall refreshes the view: the app's folder leaves it, its files kept as a copy in
  // the versions' folder.
  api::DirectiveOutcome o = Ask("app-uninstall", "notes");
  EXPECT_EQ(o.state, api::kStateDone) << o.detail;
  EXPECT_EQ(Seen(), "");
  EXPECT_EQ(Mounts(), std::vector<std::string>{});
  EXPECT_THAT(base::SplitLines(Shell(fmt::format("ls {}", kVersions))),
              Contains(::testing::HasSubstr("notes-uninstall-")));
  EXPECT_EQ(FilesContainerStart(), started) << "the Files container restarted";
}

}  // namespace
}  // namespace pelmor
