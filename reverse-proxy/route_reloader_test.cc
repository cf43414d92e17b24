#include "reverse-proxy/route_reloader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace pelmor::reverseproxy {
namespace {

using ::testing::ElementsAre;

// Writes the file with a modification time of its own, so that two writes in one clock tick
// still differ.
void Write(const testing::TempDir& dir, std::string_view text, int second) {
  dir.WriteFile("routes.json", text);
  struct timeval times[2] = {{second, 0}, {second, 0}};
  ASSERT_EQ(::utimes(dir.Path("routes.json").c_str(), times), 0);
}

constexpr std::string_view kGood =
    R"({"apps":[{"name":"web","hosts":["web.example"],"address":"10.0.0.2","routes":[{"listen":"name","to":"http://:80"}]}]})";
constexpr std::string_view kOther =
    R"({"apps":[{"name":"notes","hosts":["notes.example"],"address":"10.0.0.3"}]})";

TEST(RouteReloaderTest, NoneGoodAndBadStates) {
  testing::TempDir dir;
  testing::LogCapture logs;
  RouteReloader reloader(dir.Path("routes.json"), logs.log());
  // None: an empty table, silently.
  EXPECT_EQ(describe(*reloader.current()), "no apps routed");
  EXPECT_EQ(describe(*reloader.current()), "no apps routed");
  EXPECT_TRUE(logs.Lines().empty());
  EXPECT_FALSE(reloader.load().has_value());

  Write(dir, kGood, 1000);
  auto good = reloader.current();
  EXPECT_EQ(describe(*good), "1 app(s) routed: web");
  EXPECT_EQ(reloader.current(), good) << "an unchanged file is not parsed again";
  EXPECT_FALSE(reloader.changed());

  // Bad after good: the good table stays; the failure is retried on every call and logged once
  // per text.
  Write(dir, "{", 1001);
  EXPECT_EQ(reloader.current(), good);
  EXPECT_EQ(reloader.current(), good);
  EXPECT_TRUE(reloader.changed());
  Write(dir, R"({"apps":[{"name":"web","x":1}]})", 1002);
  EXPECT_EQ(reloader.current(), good);
  EXPECT_EQ(reloader.current(), good);
  EXPECT_THAT(logs.Lines(),
              ElementsAre("reverse-proxy: routes reload failed, keeping the current table: "
                          "routes: unexpected EOF",
                          "reverse-proxy: routes reload failed, keeping the current table: "
                          "routes: json: unknown field \"x\""));

  // A good file switches at the next call; a later failure with an earlier text logs again.
  Write(dir, kOther, 1003);
  EXPECT_EQ(describe(*reloader.current()), "1 app(s) routed: notes");
  logs.Clear();
  Write(dir, R"({"apps":[{"name":"web","x":1}]})", 1004);
  EXPECT_EQ(describe(*reloader.current()), "1 app(s) routed: notes");
  EXPECT_EQ(logs.Lines().size(), 1u);

  // Removed: cannot be stat'ed, so it counts as changed; the held table stays.
  ASSERT_EQ(::unlink(dir.Path("routes.json").c_str()), 0);
  EXPECT_EQ(describe(*reloader.current()), "1 app(s) routed: notes");
}

// A table that lands while the reader is loading the one before it is read at the next call: the
// held table is never older than the file's stamp says.
TEST(RouteReloaderTest, ATableReplacedDuringALoadIsReadNextTime) {
  testing::TempDir dir;
  RouteReloader reloader(dir.Path("routes.json"), {});
  auto table = [](int n) {
    return fmt::format(R"({{"apps":[{{"name":"app{}","hosts":["app{}.example"]}}]}})", n, n);
  };
  // Whole files renamed into place, as the converge writes them, each with a time of its own.
  auto replace = [&](int n) {
    dir.WriteFile("next.json", table(n));
    struct timeval times[2] = {{1000 + n, 0}, {1000 + n, 0}};
    ASSERT_EQ(::utimes(dir.Path("next.json").c_str(), times), 0);
    ASSERT_EQ(std::rename(dir.Path("next.json").c_str(), dir.Path("routes.json").c_str()), 0);
  };
  ASSERT_NO_FATAL_FAILURE(replace(0));
  for (int n = 1; n <= 300; ++n) {
    std::atomic<bool> stop = false;
    std::thread reader([&] {
      while (!stop) (void)reloader.current();
    });
    ASSERT_NO_FATAL_FAILURE(replace(n));
    stop = true;
    reader.join();
    ASSERT_EQ(describe(*reloader.current()), fmt::format("1 app(s) routed: app{}", n))
        << "after replacement " << n;
  }
}

}  // namespace
}  // namespace pelmor::reverseproxy
