/*
 * Drives the install handlers through a test dashboard: posts go in, a background task hands a
 * directive to a fake port, and the tests then check the directives sent, the log lines and the
 * per-app records in app.installs. The work outlasts the request, so a test calls Settle before it
 * reads an outcome, and it takes app.mu when it touches the records itself. Other tests plant
 * records by hand to see how InstallState turns them into views and when it forgets them. The last
 * one checks that a view reads its files without the server's lock.
 */
#include "dashboard/installs.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <thread>

#include "dashboard/test_support.h"

namespace pelmor::dashboard {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;

// The catalog's version is fixed at 2.0. With `update` set the app also runs 1.0, so there is an
// older version to replace; otherwise `running` stays empty.
CatalogApp Entry(std::string name, bool available = true, bool update = false) {
  CatalogApp a;
  a.name = std::move(name);
  a.title = TitleOf(a.name);
  a.available = available;
  a.update = update;
  a.version = "2.0";
  a.running = update ? "1.0" : "";
  return a;
}

class InstallsTest : public ::testing::Test {
 protected:
  // The list covers the cases needed below: three apps to install, "soon" without a manifest, and
  // "mealie" with an update on offer.
  InstallsTest() {
    d.Listed({Entry("photos"), Entry("files"), Entry("notes"), Entry("soon", false),
              Entry("mealie", true, true)});
    cookie = d.SignIn();
  }
  // Lets every install task finish.
  void Settle() { d.app.tasks.Wait(); }
  // Returns a copy made under the lock, so the caller can read it while a task changes the map;
  // nullopt means the app has no record. It takes app.mu itself, so a test that holds the lock
  // must let go first, hence the inner braces in the tests.
  std::optional<Install> Record(const std::string& name) {
    std::lock_guard lock(d.app.mu);
    auto it = d.app.installs.find(name);
    if (it == d.app.installs.end()) return std::nullopt;
    return it->second;
  }

  test::TestDashboard d;
  std::string cookie;
};

// An app without a manifest and an unknown one get the same answer. A set is refused as a whole
// once none of its apps can be installed, which includes the empty set.
TEST_F(InstallsTest, RefusalsSendNothing) {
  struct Case {
    std::string target, body;
    int status;
    std::string text;
  } cases[] = {
      {"/install/soon", "", 404, "the catalog has no manifest for that app\n"},
      {"/install/unknown", "", 404, "the catalog has no manifest for that app\n"},
      {"/update/photos", "", 404, "the catalog offers no update for that app\n"},
      {"/install", "app=soon&app=unknown", 400,
       "pick at least one app the catalog has a manifest for\n"},
      {"/install", "", 400, "pick at least one app the catalog has a manifest for\n"},
  };
  for (const Case& c : cases) {
    http::Response r = d.Post(c.target, c.body, cookie, {{"Origin", "http://pelmor.local"}});
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.body, c.text) << c.target;
  }
  // Wait first: a task started by mistake might not have reached the port yet, and an empty list
  // would then prove nothing.
  Settle();
  EXPECT_TRUE(d.port.Sent().empty());
  // Not from a page of ours.
  EXPECT_EQ(d.Post("/install/photos", "", cookie, {{"Origin", "http://evil.example"}}).status, 403);
}

TEST_F(InstallsTest, ASetGoesFilesFirstAndASecondRequestWhileItRunsStartsNothing) {
  // The port's answer blocks on this promise, which keeps the install running until the test lets
  // go. The future is shared so that the lambda can hold its own copy; a plain std::future cannot
  // be copied.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  d.port.SetAnswer([released](const base::Context&, const api::Directive& dir) {
    released.wait();
    return base::Result<api::DirectiveOutcome>(api::Done(dir.id));
  });
  // Of photos, files, soon, notes, photos, "files" moves to the front, "soon" drops out for want
  // of a manifest and the second "photos" is a duplicate. That leaves files, photos, notes.
  http::Response r = d.Post("/install", "app=photos&app=files&app=soon&app=notes&app=photos",
                            cookie, {{"Origin", "http://pelmor.local"}, {"Referer", "/apps"}});
  EXPECT_EQ(r.status, 303);
  // The record is there as soon as the redirect is back, while the port still blocks, and it
  // carries the whole set in install order.
  ASSERT_TRUE(Record("notes"));
  EXPECT_EQ(Record("notes")->set, (std::vector<std::string>{"files", "photos", "notes"}));
  // Another press while it runs is accepted and ignored.
  EXPECT_EQ(d.Post("/install/photos", "", cookie, {{"Origin", "http://pelmor.local"}}).status, 303);
  // Release before Settle, or the wait for the blocked task would never end.
  release.set_value();
  Settle();
  // Three apps and two posts give one directive: the set travels as one payload of names parted by
  // spaces, and the second press added nothing.
  ASSERT_EQ(d.port.Sent().size(), 1u);
  EXPECT_EQ(d.port.Sent()[0].kind, "app-install");
  EXPECT_EQ(d.port.Sent()[0].payload, "files photos notes");
  EXPECT_THAT(d.logs.Lines(),
              Contains("dashboard: install [files photos notes]: outcome={ID:fake-1 State:done "
                       "Detail:} err=<nil>"));
  EXPECT_TRUE(Record("files")->done);
  EXPECT_FALSE(Record("notes")->failed);
}

// One directive covers the whole set, so the host's single answer has to be split over the
// records. "installed files; photos: the disk is full" marks files done, gives photos the text
// after its name, and drops the record of notes, which was never reached. When no app was
// installed, the first app takes the entire text, as it also does when the port itself fails.
TEST_F(InstallsTest, ASetsFailureIsPinnedOnItsAppAndTheRestAreForgotten) {
  struct Case {
    base::Result<api::DirectiveOutcome> answer;
    // Each app of the set "files photos notes": "done", "failed: " and its detail, or "gone".
    std::vector<std::string> want;
  } cases[] = {
      {api::Failed("", "installed files; photos: the disk is full"),
       {"done", "failed: the disk is full", "gone"}},
      {api::Failed("", "installed files, photos; notes: no room"),
       {"done", "done", "failed: no room"}},
      {api::Failed("", "files: no network"), {"failed: files: no network", "gone", "gone"}},
      {base::Fail(base::Error("the admin port closed before the host answered")),
       {"failed: the admin port closed before the host answered", "gone", "gone"}},
      {api::Done(""), {"done", "done", "done"}},
  };
  for (const Case& c : cases) {
    {
      std::lock_guard lock(d.app.mu);
      d.app.installs.clear();
    }
    // The lambda refers to `c`, which holds because Settle ends the task before the loop moves on
    // to the next case.
    d.port.SetAnswer([&](const base::Context&, const api::Directive&) { return c.answer; });
    d.Post("/install", "app=photos&app=files&app=notes", cookie,
           {{"Origin", "http://pelmor.local"}});
    Settle();
    std::vector<std::string> got;
    for (const std::string name : {"files", "photos", "notes"}) {
      std::optional<Install> r = Record(name);
      // Failed is asked before done, since a failed record can be done as well; the other order
      // would report such a failure as "done".
      got.push_back(!r          ? "gone"
                    : r->failed ? "failed: " + r->detail
                    : r->done   ? "done"
                                : "running");
    }
    EXPECT_EQ(got, c.want);
  }
}

// A lone app is logged by name with its update flag, not as a bracketed set. A failed outcome is
// still an answer, so err stays <nil>; when the port call itself fails, the outcome is blank and
// err carries the text.
TEST_F(InstallsTest, OneAppsOutcomeIsLoggedAsARecord) {
  d.port.SetAnswer([](const base::Context&, const api::Directive& dir) {
    return base::Result<api::DirectiveOutcome>(api::Failed(dir.id, "Photos could not start."));
  });
  d.Post("/install/photos", "", cookie, {{"Origin", "http://pelmor.local"}});
  Settle();
  EXPECT_THAT(d.logs.Lines(), Contains("dashboard: install photos (update=false): "
                                       "outcome={ID:fake-1 State:failed Detail:Photos could not "
                                       "start.} err=<nil>"));
  EXPECT_EQ(Record("photos")->detail, "Photos could not start.");
  d.port.SetAnswer([](const base::Context&, const api::Directive&) {
    return base::Result<api::DirectiveOutcome>(base::Fail(base::Error("boom")));
  });
  d.Post("/update/mealie", "", cookie, {{"Origin", "http://pelmor.local"}});
  Settle();
  EXPECT_THAT(d.logs.Lines(), Contains("dashboard: install mealie (update=true): "
                                       "outcome={ID: State: Detail:} err=boom"));
}

// An install has taken effect once the app is installed. An update needs another sign, the offer
// being gone, because its app was installed all along. A failure stays in either case, so that the
// page can go on showing it.
TEST_F(InstallsTest, AFinishedInstallIsForgottenOnceItShows) {
  struct Case {
    bool update, failed, installed, offered;
    bool shown, updated;
  } cases[] = {
      {false, false, true, false, false, false},  // took effect
      {false, false, false, false, true, false},  // not in the table yet
      {false, true, true, false, true, false},    // kept until tried again
      {true, false, true, true, true, true},      // still offered: Updated
      {true, false, true, false, false, false},   // offer gone
  };
  for (const Case& c : cases) {
    {
      std::lock_guard lock(d.app.mu);
      Install record;
      record.update = c.update;
      record.done = true;
      record.failed = c.failed;
      d.app.installs["photos"] = record;
    }
    std::optional<InstallView> view = InstallState(d.app, "photos", c.installed, c.offered);
    EXPECT_EQ(view.has_value(), c.shown);
    // Asking for the view is what erases the record: it leaves the map itself, not just the
    // answer.
    EXPECT_EQ(Record("photos").has_value(), c.shown);
    if (view) {
      EXPECT_EQ(view->updated, c.updated);
      EXPECT_FALSE(view->running);
    }
  }
}

TEST_F(InstallsTest, AnAppBehindAnotherOfItsSetWaits) {
  std::filesystem::create_directories(d.dir.Path("records"));
  // A pull record for photos is already on disk, so the missing progress below comes from the
  // waiting and not from a lack of data.
  d.dir.WriteFile(
      "records/pull-photos.json",
      R"({"app":"photos","size":1000,"installedSize":0,"started":"2026-03-09T12:00:00Z"})");
  Install record;
  record.started = d.now;
  record.set = std::vector<std::string>{"files", "photos"};
  {
    std::lock_guard lock(d.app.mu);
    d.app.installs["files"] = record;
    d.app.installs["photos"] = record;
  }
  std::optional<InstallView> photos = InstallState(d.app, "photos", false, false);
  ASSERT_TRUE(photos);
  EXPECT_TRUE(photos->waiting);
  EXPECT_EQ(photos->Phase(), "Waiting");
  EXPECT_FALSE(photos->progress);
  EXPECT_EQ(photos->since, "12:00");
  // Once files is in the table, photos downloads; files itself shows installed.
  d.Installed({"files"});
  // The record of files was never marked done; being in the table is enough here to end its view.
  EXPECT_FALSE(InstallState(d.app, "files", true, false));
  photos = InstallState(d.app, "photos", false, false);
  ASSERT_TRUE(photos && photos->progress);
  EXPECT_EQ(photos->Phase(), "Downloading");
}

// The fault this guards against: the view held the server's lock while it read the layer index
// and walked the pull folders, so every sign-in and join waited behind a slow disk.
TEST_F(InstallsTest, TheProgressIsReadWithoutTheServersLock) {
  std::filesystem::create_directories(d.dir.Path("records"));
  d.dir.WriteFile(
      "records/pull-photos.json",
      R"({"app":"photos","size":1000,"installedSize":0,"started":"2026-03-09T12:00:00Z"})");
  // A FIFO for the index: the read blocks until the test writes it.
  ASSERT_EQ(::mkfifo(d.app.pulls.layers.c_str(), 0600), 0);
  {
    std::lock_guard lock(d.app.mu);
    Install record;
    record.started = d.now;
    d.app.installs["photos"] = record;
  }
  // Runs on a thread of its own because it will block on the FIFO; view.get() collects the result
  // after the index has been written.
  auto view =
      std::async(std::launch::async, [&] { return InstallState(d.app, "photos", false, false); });
  // A writer can open without blocking only once the reader has the FIFO open.
  int fd = -1;
  // An early try fails at once instead of blocking, so the loop yields and tries again. A
  // successful open is thus the signal that InstallState has reached its read; the deadline ends
  // the loop if it never does.
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10); fd < 0;) {
    ASSERT_LT(std::chrono::steady_clock::now(), until);
    fd = ::open(d.app.pulls.layers.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) std::this_thread::yield();
  }
  // Tested while the reader is still stuck on the empty FIFO. A plain lock() would hang here if
  // the view held the mutex, whereas try_lock turns that into a result the test can report once
  // the thread is finished.
  const bool free = d.app.mu.try_lock();
  if (free) d.app.mu.unlock();
  const std::string index = R"([{"compressed-size":400,"created":"2026-03-09T12:00:01Z"}])";
  // The close that follows gives the reader its end of file; until then a read to the end would go
  // on waiting.
  ASSERT_EQ(::write(fd, index.data(), index.size()), static_cast<ssize_t>(index.size()));
  ::close(fd);
  std::optional<InstallView> got = view.get();
  EXPECT_TRUE(free) << "the lock was held while the index was read";
  ASSERT_TRUE(got && got->progress);
  // The index's one layer has 400 bytes and the pull record a size of 1000, which makes 40
  // percent.
  EXPECT_EQ(got->progress->percent, 40);
}

}  // namespace
}  // namespace pelmor::dashboard
