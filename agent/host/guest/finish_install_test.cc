/*
 * Exercises the first start of a host agent that may still lack its guest image, from the hold
 * computed after a failed attempt to a full download from a local channel. The hold tests plant
 * aged failure and result files and read back the remaining wait and its cause. The fixture tests
 * call finishInstall or placeGuestImage on a temporary folder with a fake task scheduler, then
 * check the files, the alerts and the scheduled runs. In the longest test finishInstall runs on
 * its own thread, and the test talks to it through the shared local request queue, so results are
 * read only after the join.
 */
#include "agent/host/guest/finish_install.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "agent/install/errors.h"
#include "agent/install/manifest.h"
#include "agent/install/test_channel.h"
#include "base/duration.h"
#include "base/http/client.h"
#include "base/process.h"
#include "shared/atomicfile/atomicfile.h"
#include "testing/log_capture.h"
#include "testing/peer.h"
#include "testing/probe_notifier.h"
#include "testing/selfupdate/fake_task_scheduler.h"
#include "testing/temp_dir.h"

namespace pelmor::host {
namespace {

using namespace std::chrono_literals;

// Wall-clock time, because the tests compare it with file modification times. The cast fixes the
// tick at nanoseconds, since the tick of system_clock differs between standard libraries.
base::Time Now() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

// Writes `text` to `path`, modified `ago`.
void WriteAged(const std::string& path, std::string_view text, base::Duration ago) {
  // A new temporary folder has neither base nor run in it, so the parent is made before the write.
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  // The write has to come before utimensat, because writing stamps the file with the current time
  // and would undo the ageing.
  base::Status s = atomicfile::Write(path, text, 0644, 0755);
  ASSERT_TRUE(s);
  // Nanoseconds since the epoch, split below into whole seconds and the rest: 1,500,000,000
  // becomes tv_sec 1 and tv_nsec 500,000,000.
  const auto when =
      std::chrono::duration_cast<std::chrono::nanoseconds>((Now() - ago).time_since_epoch());
  // utimensat takes the access time first and the modification time second; both get the same
  // moment.
  struct timespec times[2];
  for (auto& t : times) {
    t.tv_sec = static_cast<time_t>(when.count() / 1'000'000'000);
    t.tv_nsec = static_cast<long>(when.count() % 1'000'000'000);
  }
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// The hold is the retry period minus the age of the file, and never below zero. A reverted release
// ten minutes ago leaves 1h - 10min = 50m, a failed update 1h - 30s = 59m30s, and an unreachable
// channel 2min - 30s = 1m30s. A failure two hours old has outlived its hour, so neither a wait nor
// a cause remains.
TEST(FinishHoldTest, TheFailureAndTheResultFilesHoldTheFirstAttempt) {
  struct Case {
    const char* name;
    std::string failure;  // "" for none
    std::string result;   // "" for none
    // Age given to whichever file the case writes; the first case writes none, so it has no effect
    // there.
    base::Duration ago;
    std::string hold;
    std::string cause;
  };
  // The first word of each file is split off from the reason: the failure file starts with the
  // release, the result file with the outcome. So "failed install: bad signature" gives the cause
  // "install: bad signature", and "ok updated" gives no hold at all.
  const Case cases[] = {
      {"nothing to wait for", "", "", 0s, "0s", ""},
      {"a reverted release ten minutes ago", "v3.20261220.aaa crashed at start", "", 10min, "50m0s",
       "release v3.20261220.aaa did not start on this computer and was reverted: crashed at start"},
      {"a failed update half a minute ago", "", "failed install: bad signature", 30s, "59m30s",
       "the update to stable failed: install: bad signature"},
      {"an unreachable channel half a minute ago", "",
       "failed could not reach the channel: dial tcp: refused", 30s, "1m30s",
       "the update to stable failed: could not reach the channel: dial tcp: refused"},
      {"an old failure", "", "failed install: bad signature", 2h, "0s", ""},
      {"a success", "", "ok updated", 30s, "0s", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const selfupdate::Layout layout = selfupdate::New(dir.Path("base"), dir.Path("run"));
    // An empty string leaves the file out altogether, so finishHold meets a missing file and not
    // an empty one.
    if (!c.failure.empty()) WriteAged(layout.FailurePath(), c.failure, c.ago);
    if (!c.result.empty()) WriteAged(layout.ResultPath(), c.result, c.ago);
    auto [hold, cause] = internal::finishHold(layout, Now());
    // The clock is read again after the files are written, so their real age is slightly above
    // `ago`. Rounding to seconds absorbs that: 49m59.98s still compares as 50m0s.
    EXPECT_EQ(base::FormatDuration(std::chrono::round<std::chrono::seconds>(hold)), c.hold);
    // The cause may be null, which the table writes as an empty string.
    EXPECT_EQ(cause ? cause->message() : "", c.cause);
  }
}

// These errors carry nothing but text, so the choice between two minutes and an hour rests on the
// wording of the message. Rewording an error where it is raised can therefore change its retry
// period.
TEST(FinishHoldTest, RetryPeriodsAndBodies) {
  Config cfg;
  // The port and the path are here to show that the message to the user keeps only the host name.
  cfg.channel_url = "https://releases.pelmor.example:8443/channel/";
  const base::Error unreachable("could not reach the channel: dial tcp: refused");
  const base::Error other("the installed release v1 names no guest image");
  EXPECT_EQ(internal::retryAfter(unreachable), 2min);
  EXPECT_EQ(internal::retryAfter(base::Error("could not fetch a bootstrap agent from x: y")), 2min);
  EXPECT_EQ(internal::retryAfter(other), 1h);
  EXPECT_EQ(internal::finishBody(cfg, unreachable, 2min),
            "Pelmor's first start downloads the rest of the install from releases.pelmor.example "
            "and could not reach it: could not reach the channel: dial tcp: refused. It tries "
            "again in 2m0s; check this computer's internet connection.");
  EXPECT_EQ(internal::finishBody(cfg, other, 1h),
            "Pelmor's first start downloaded the current release, and it could not be installed "
            "or started on this computer: the installed release v1 names no guest image. It tries "
            "again in 1h0m0s, in case a fixed release has been published.");
}

// Gives each test a configuration whose paths all lie in one temporary folder, with no guest image
// in it yet. The tools run the real placeGuestImage but a fake scheduler, so no system task is
// started. Members are built in declaration order: dir_ must stay before layout_, which is made
// from its paths, and tasks_ before tools_, which keeps a pointer to it.
class FinishInstallTest : public ::testing::Test {
 protected:
  // The layout and the configuration must name the same base and run folders, or the result
  // written by the fake task would not be where finishInstall looks.
  FinishInstallTest() : layout_(selfupdate::New(dir_.Path("base"), dir_.Path("run"))) {
    cfg_.data_folder = DataFolder::Linux(dir_.path());
    cfg_.guest_image = dir_.Path("images/nixos.qcow2");
    cfg_.update_base = dir_.Path("base");
    cfg_.update_run_dir = dir_.Path("run");
    cfg_.guest_release_cache = dir_.Path("state/guest-release.json");
    // Only the folder is made; a test that wants an image present writes it itself.
    std::filesystem::create_directories(dir_.Path("images"));
    dir_.WriteFile("base/" + std::string(selfupdate::kLauncherName), "#!/bin/sh\n");
    // The update task finds the agent current at once.
    tasks_.on_run = [this] {
      (void)atomicfile::Write(layout_.ResultPath(), "ok current", 0644, 0755);
    };
    tools_.tasks = &tasks_;
    tools_.lay_down = [this](const base::Context&, const std::string& staging) {
      return placeGuestImage(cfg_, staging, log_.log());
    };
    // A short poll keeps the wait for the result file from slowing the tests.
    tools_.result_poll = 10ms;
  }

  testing::TempDir dir_;
  selfupdate::Layout layout_;
  Config cfg_;
  testing::FakeTaskScheduler tasks_;
  FinishTools tools_;
  testing::ProbeNotifier n_;
  testing::LogCapture log_;
  LocalRequests local_;
};

// With the image in place nothing has to be fetched, so no task runs. The alert is resolved even
// though this test never opened one, which covers an agent restarted after its install was
// finished.
TEST_F(FinishInstallTest, APresentImageOnlyClearsTheWaitingAlertAndStartsTheDisks) {
  dir_.WriteFile("images/nixos.qcow2", "A");
  std::filesystem::create_directories(dir_.Path("disks"));
  cfg_.data_disk = dir_.Path("disks/data.img");
  cfg_.data_size = "1G";
  base::Result<std::shared_ptr<diskFill>> fill =
      finishInstall(cfg_, base::Context::Background(), local_, &n_, log_.log(), tools_);
  ASSERT_TRUE(fill);
  ASSERT_NE(*fill, nullptr);
  // The fill works in the background, so it is joined before the size is checked.
  ASSERT_TRUE(joinFill(cfg_, base::Context::Background(), local_, **fill, log_.log()));
  // "1G" is binary: 2^30 = 1,073,741,824 bytes.
  EXPECT_EQ(std::filesystem::file_size(cfg_.data_disk), uintmax_t{1} << 30);
  EXPECT_TRUE(tasks_.Runs().empty());
  ASSERT_EQ(n_.Got().size(), 1u);
  EXPECT_EQ(n_.Got()[0].key, "install-finish");
  EXPECT_EQ(n_.Got()[0].kind, "resolved");
}

// The image laid down names its release, which `pelmor version` reads; one without its manifest
// leaves the record alone.
TEST_F(FinishInstallTest, PlacingTheImageRecordsItsRelease) {
  dir_.WriteFile("staging/nixos.qcow2", "A");
  dir_.WriteFile("staging/manifest.json", R"({"version":"v1.20261224.bbb"})");
  ASSERT_TRUE(placeGuestImage(cfg_, dir_.Path("staging"), log_.log()));
  EXPECT_EQ(dir_.ReadFile("images/nixos.qcow2"), "A");
  // The record holds the same text as the staged manifest.
  EXPECT_EQ(dir_.ReadFile("state/guest-release.json"), R"({"version":"v1.20261224.bbb"})");
  dir_.WriteFile("staging/nixos.qcow2", "B");
  // The second staging has a new image but no manifest, so the image becomes B while the record
  // still names the release of A.
  std::filesystem::remove(dir_.Path("staging/manifest.json"));
  ASSERT_TRUE(placeGuestImage(cfg_, dir_.Path("staging"), log_.log()));
  EXPECT_EQ(dir_.ReadFile("images/nixos.qcow2"), "B");
  EXPECT_EQ(dir_.ReadFile("state/guest-release.json"), R"({"version":"v1.20261224.bbb"})");
}

// A swap cut short leaves the old image as .prev and the new one as .next, with nothing under the
// real name. The old image A is put back, the new one B is dropped, and neither leftover remains.
TEST_F(FinishInstallTest, AnImageSetAsideByACutShortSwapIsPutBack) {
  dir_.WriteFile("images/nixos.qcow2.prev", "A");
  dir_.WriteFile("images/nixos.qcow2.next", "B");
  ASSERT_TRUE(finishInstall(cfg_, base::Context::Background(), local_, &n_, log_.log(), tools_));
  EXPECT_EQ(dir_.ReadFile("images/nixos.qcow2"), "A");
  EXPECT_FALSE(std::filesystem::exists(cfg_.guest_image + ".prev"));
  EXPECT_FALSE(std::filesystem::exists(cfg_.guest_image + ".next"));
  EXPECT_TRUE(tasks_.Runs().empty());  // no fresh install: nothing downloaded
}

TEST_F(FinishInstallTest, AReleaseWithoutAnImageHoldsHourlyAndStopEndsTheAgent) {
  // The manifest has no vm field set, which is what later gives "names no guest image".
  install::Manifest m{.chain = "pelmor", .platform = "linux-amd64", .version = "v3.20261220.aaa"};
  dir_.WriteFile("base/manifest.json", *base::EncodeJson(m));
  cfg_.update_keyring = "";
  // The disks are started once the agent is current, before the image is fetched.
  std::filesystem::create_directories(dir_.Path("disks"));
  cfg_.data_disk = dir_.Path("disks/data.img");
  cfg_.data_size = "1G";
  // The cancel function goes into the configuration, so code that holds cfg_ can end the context
  // finishInstall runs under.
  auto [ctx, down] = base::WithCancelCause(base::Context::Background());
  cfg_.down = down;
  // Written by the other thread, so it may be read only after the join below.
  base::Result<std::shared_ptr<diskFill>> out;
  std::jthread finishing(
      [&, ctx = ctx] { out = finishInstall(cfg_, ctx, local_, &n_, log_.log(), tools_); });
  // Requests are refused with the current reason until the hold begins.
  api::DirectiveOutcome o;
  // Polls up to 500 times with 5ms between tries, about 2.5s of sleeping, because the reason in
  // the reply changes as the install moves on.
  for (int i = 0; i < 500; ++i) {
    // Each round makes a new request with its own reply channel.
    LocalRequest rq = LocalRequest::Make(api::Directive{.id = "", .kind = "status", .payload = ""});
    ASSERT_TRUE(local_.Offer(base::Context::Background(), rq));
    o = *rq.resp->Receive(base::Context::Background());
    if (o.detail.find("waiting to retry") != std::string::npos) break;
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(o.state, "failed");
  EXPECT_EQ(o.detail,
            "pelmor is finishing its install: waiting to retry: the installed release "
            "v3.20261220.aaa names no guest image");
  std::vector<notify::Alert> got = n_.Got();
  // The many status requests raise no alerts of their own; the hold opens just one.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].kind, "open");
  EXPECT_EQ(got[0].severity, "warning");
  // This is not a channel error, so the body names the one-hour period.
  EXPECT_NE(got[0].body.find("names no guest image. It tries again in 1h0m0s"), std::string::npos)
      << got[0].body;
  // Started is what counts: writing a thick gigabyte takes seconds on a busy machine.
  const auto fill_started = [&] {
    // Either name proves the start: the partial file while the disk is being written, the final
    // one if it is already done.
    return std::filesystem::exists(cfg_.data_disk) ||
           std::filesystem::exists(cfg_.data_disk + ".partial");
  };
  for (int i = 0; i < 1000 && !fill_started(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(fill_started()) << "the disk fill did not start";
  // The stop goes through the same queue as the status requests, so the hold has to keep serving
  // that queue while it waits.
  LocalRequest stop = LocalRequest::Make(api::Directive{.id = "", .kind = "stop", .payload = ""});
  ASSERT_TRUE(local_.Offer(base::Context::Background(), stop));
  finishing.join();
  // A stopped install returns an error and not a null fill, so the caller can tell it from
  // success.
  EXPECT_FALSE(out);
  EXPECT_FALSE(std::filesystem::exists(cfg_.guest_image));
}

// A fresh data folder fetches its first image from the local signed channel.
TEST_F(FinishInstallTest, AFreshDataFolderFetchesItsImageFromTheChannel) {
  if (!base::LookPath("nginx") || !base::LookPath("openssl") || !base::LookPath("zstd")) {
    PELMOR_SKIP_WITHOUT_PEER("nginx, openssl and zstd run the channel");
  }
  // The channel, and the client below, must outlive the finishInstall call, since tools_ keeps
  // only a pointer to the client.
  install::testing_support::Channel channel;
  ASSERT_TRUE(channel.Start());
  http::ClientOptions options;
  // The client has to be given the certificate authority of the local server, which system roots
  // do not include.
  options.ca_file = channel.nginx->CaFile();
  options.max_body_bytes = -1;
  http::Client client(options);
  tools_.client = &client;
  dir_.WriteFile("art/nixos.qcow2", "A");
  ASSERT_TRUE(base::RunChecked(
      base::Context::Background(),
      {"zstd", "-q", dir_.Path("art/nixos.qcow2"), "-o", dir_.Path("art/nixos.qcow2.zst")}));
  // The packed bytes are read back because the manifest entry must describe what is served, not
  // the unpacked image.
  const std::string packed = dir_.ReadFile("art/nixos.qcow2.zst");
  install::Manifest vm{.chain = "vm",
                       .platform = "amd64",
                       .version = "v1.20261224.bbb",
                       .artifacts = {install::testing_support::entryOf("nixos.qcow2.zst", packed)},
                       .system = "/nix/store/a-pelmor-system-A"};
  channel.PublishArtifact(vm, "nixos.qcow2.zst", packed);
  channel.PublishManifest(vm, vm.version);
  // The installed agent manifest names the image release through vm. The install follows that
  // version to the vm manifest on the channel and from there to the packed image.
  install::Manifest agent{
      .chain = "pelmor", .platform = "linux-amd64", .version = "v3.20261220.aaa", .vm = vm.version};
  dir_.WriteFile("base/manifest.json", *base::EncodeJson(agent));
  cfg_.channel_url = channel.nginx->Url("/");
  cfg_.update_keyring = channel.public_pem;
  ASSERT_TRUE(finishInstall(cfg_, base::Context::Background(), local_, &n_, log_.log(), tools_));
  // The channel serves the packed file, so finding A here shows that it was also unpacked.
  EXPECT_EQ(dir_.ReadFile("images/nixos.qcow2"), "A");
  base::Result<install::Manifest> recorded = install::ReadManifest(cfg_.guest_release_cache);
  ASSERT_TRUE(recorded) << recorded.error().message();
  EXPECT_EQ(recorded->version, "v1.20261224.bbb");
  EXPECT_FALSE(std::filesystem::exists(dir_.Path("staging")));
  EXPECT_EQ(tasks_.Runs(), std::vector<std::string>{"pelmor-update"});
  ASSERT_EQ(n_.Got().size(), 1u);
  EXPECT_EQ(n_.Got()[0].kind, "resolved");
}

}  // namespace
}  // namespace pelmor::host
