/*
 * Tests the job slot's rules with a daemon task, and the check's outcomes against a fake executor.
 * The slot is one per process, so a test that starts a check must also collect its report, or the
 * next start is refused. The second test takes one fake volume through no manifest, a manifest
 * without a config mount, a complete ring member and broken JSON, replacing the manifest as it
 * goes.
 */
#include "agent/guestagent/ring/hass_db_check.h"

#include <future>

#include "agent/guestagent/core/paths.h"
#include "gtest/gtest.h"
#include "testing/guestagent/call_verb.h"
#include "testing/guestagent/daemon_jobs.h"
#include "testing/guestagent/fake_executor.h"

namespace pelmor::guestagent::internal {
namespace {

// Takes the waiting report, waiting (with a deadline) for the running check to end.
hass::DBCheckState collect() {
  // Keeps a check that does not end from hanging the test; the returned state then still says
  // running.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  hass::DBCheckState state = dbCheckResult();
  while (state.running && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
    // A poll may carry the report away, so the state it returned is kept and not asked for again.
    state = dbCheckResult();
  }
  return state;
}

TEST(HassDBCheckTest, OneCheckAtATimeAndItsReportOnce) {
  std::promise<void> go;
  // Shared because std::function needs copyable captures, and a plain std::future can only be
  // moved.
  std::shared_future<void> released = go.get_future().share();
  ::pelmor::hass::DBReport finished;
  finished.why = "no quiesced member to check";
  testing::DaemonJobs daemon;
  ASSERT_TRUE(startDBCheck(daemon.jobs, [released, finished](const base::Context&) {
    released.wait();
    return finished;
  }));
  // Refused because the first check still waits on `released`, which is not set until the asserts
  // on the running state are done.
  EXPECT_FALSE(
      startDBCheck(daemon.jobs, [](const base::Context&) { return ::pelmor::hass::DBReport{}; }));
  hass::DBCheckState running = dbCheckResult();
  EXPECT_TRUE(running.running);
  EXPECT_FALSE(running.report);
  go.set_value();

  hass::DBCheckState done = collect();
  EXPECT_FALSE(done.running);
  ASSERT_TRUE(done.report);
  EXPECT_EQ(done.report->why, "no quiesced member to check");
  // The report left the slot with collect(), so a second take finds neither a run nor a report.
  hass::DBCheckState again = dbCheckResult();
  EXPECT_FALSE(again.running);
  EXPECT_FALSE(again.report);
}

TEST(HassDBCheckTest, TheVerbsReportWhatIsMissing) {
  testing::FakeExecutor fake;
  // A one-shot process has no daemon to run the job in.
  EXPECT_EQ(testing::CallVerb(fake, "app.home-assistant.dbcheck").error,
            "app.home-assistant.dbcheck: only the control daemon runs jobs");
  testing::DaemonJobs daemon;
  // Goes straight to the slot with the test's own jobs, since the verb above was called without a
  // daemon.
  ASSERT_TRUE(startDBCheck(daemon.jobs, [&fake](const base::Context& lifetime) {
    return hassDBCheck(lifetime, fake, base::Logf::Discard());
  }));
  EXPECT_EQ(collect().report->why, "no Home Assistant on this volume");

  fake.AddFile(ManifestPath("home-assistant"),
               R"({"name":"home-assistant","version":"1","containers":[{"name":"core",)"
               R"("image":"ha@sha256:)" +
                   std::string(64, 'a') + R"(","primary":true,"port":8123,"healthPath":"/"}]})");
  // Called directly, the check bypasses the slot and leaves nothing to collect.
  EXPECT_EQ(hassDBCheck(base::Context::Background(), fake, base::Logf::Discard()).why,
            "home-assistant's manifest names no config directory");

  // A ring of one quiesced member whose copy checks clean in Home Assistant's image.
  const std::string image = "ha@sha256:" + std::string(64, 'a');
  // The data tier mounted at /config is what recorderOnVolume looks for; its dir becomes the
  // "/config" after the member's path in the podman mount below.
  fake.AddFile(ManifestPath("home-assistant"),
               R"({"name":"home-assistant","version":"1","containers":[{"name":"core",)"
               R"("image":")" +
                   image +
                   R"(","primary":true,"port":8123,"healthPath":"/",)"
                   R"("mounts":[{"tier":"data","dir":"config","path":"/config"}]}]})");
  const std::string member =
      "/var/lib/pelmor/data/.snapshots/home-assistant-clock-20261201T000000Z";
  fake.AddDir(member);
  // The consistency text must be exactly "quiesced" for recorderRing to mark the member as
  // quiesced.
  fake.AddFile(member + ".json",
               R"({"app":"home-assistant","trigger":"clock","taken_at":"2026-12-01T00:00:00Z",)"
               R"("consistency":"quiesced"})");
  fake.runner.ExpectPrefix({"podman", "run"})
      .Output("{\"check\": \"ok\", \"detail\": \"ok\", \"schema\": 43}\n");
  fake.runner.ExpectMatching("anything", [](const auto&) { return true; }).Times(0);
  ::pelmor::hass::DBReport report =
      hassDBCheck(base::Context::Background(), fake, base::Logf::Discard());
  EXPECT_EQ(report.checked, member);
  EXPECT_EQ(report.verdict, "clean");
  // The verdict is stored beside the member, in the same form the restore's tests use for a member
  // that may be restored.
  EXPECT_EQ(fake.File(member + ".app.json"), R"({"hass-db":{"state":"clean"}})");
  // Ten words reach up to and including the image; what the container is told to run after that is
  // not compared. The member is mounted read-only and the container has no network.
  const std::vector<std::string> run = fake.runner.Commands().front();
  EXPECT_EQ(std::vector<std::string>(run.begin(), run.begin() + 10),
            (std::vector<std::string>{"podman", "run", "--rm", "--pull=never", "--network=none",
                                      "--entrypoint", "python3", "-v", member + "/config:/db:ro",
                                      image}));

  // A lone brace is cut-off JSON. Only the start of the message is compared, as the rest is the
  // parser's wording.
  fake.AddFile(ManifestPath("home-assistant"), "{");
  EXPECT_TRUE(hassDBCheck(base::Context::Background(), fake, base::Logf::Discard())
                  .why.starts_with("home-assistant's manifest does not parse: "));
  // The direct calls put nothing in the slot, and an absent report is left out of the reply.
  EXPECT_EQ(testing::CallVerb(fake, "app.home-assistant.dbcheck.result").payload,
            R"({"running":false})");
}

}  // namespace
}  // namespace pelmor::guestagent::internal
