// The telemetry file's writer on Linux: a FIFO in the temporary file's place, Linux's file errors
// and the file's mode.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

#include "agent/host/telemetry_writer.h"
#include "base/read_file.h"
#include "testing/file_mode.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace pelmor::host {
namespace {

telemetry::NodeResources Lines(std::vector<std::string> lines) {
  telemetry::NodeResources r;
  r.load1 = 0.5;
  r.kernel_errors = std::move(lines);
  return r;
}

// Waits (10 s at most) for `cond`, which the writer's task makes true.
bool Eventually(const std::function<bool()>& cond) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

bool IsRegular(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The kernel lines of the file once it is a regular file holding `line`.
std::vector<std::string> LinesOnceItHolds(const std::string& path, const std::string& line) {
  std::vector<std::string> got;
  EXPECT_TRUE(Eventually([&] {
    if (!IsRegular(path)) return false;
    auto text = base::ReadFile(path);
    if (!text) return false;
    auto r = base::DecodeJson<telemetry::NodeResources>(*text);
    if (!r) return false;
    got = r->kernel_errors;
    return std::find(got.begin(), got.end(), line) != got.end();
  })) << "the file never held "
      << line;
  return got;
}

class TelemetryWriterTest : public ::testing::Test {
 protected:
  std::unique_ptr<TelemetryWriter> Make() {
    Config cfg;
    cfg.telemetry_path = path_;
    return newTelemetryWriter(cfg, base::Context::Background(), log_.log());
  }
  testing::TempDir dir_;
  std::string path_ = dir_.Path("telemetry.json");
  testing::LogCapture log_;
};

TEST_F(TelemetryWriterTest, NoPathNoWriter) {
  EXPECT_EQ(newTelemetryWriter(Config{}, base::Context::Background(), log_.log()), nullptr);
  writeTelemetry(nullptr, Lines({"x"}));  // nothing to do, and no crash
}

TEST_F(TelemetryWriterTest, AReaderThatRemovesTheFileSeesEachLineOnce) {
  auto w = Make();
  writeTelemetry(w.get(), Lines({"a1", "a2"}));
  EXPECT_EQ(LinesOnceItHolds(path_, "a2"), (std::vector<std::string>{"a1", "a2"}));
  EXPECT_EQ(testing::ModeOf(path_) & 0777, 0644u);
  writeTelemetry(w.get(), Lines({"b1"}));
  EXPECT_EQ(LinesOnceItHolds(path_, "b1"), (std::vector<std::string>{"a1", "a2", "b1"}));
  ASSERT_EQ(::unlink(path_.c_str()), 0);
  writeTelemetry(w.get(), Lines({"c1"}));
  EXPECT_EQ(LinesOnceItHolds(path_, "c1"), (std::vector<std::string>{"c1"}));
  EXPECT_FALSE(IsRegular(path_ + ".tmp"));
  EXPECT_TRUE(log_.Lines().empty());
}

TEST_F(TelemetryWriterTest, AReaderThatNeverRemovesItSeesTheLastThousandLines) {
  auto w = Make();
  std::vector<std::string> first, second;
  for (int i = 0; i < 600; ++i) first.push_back("first " + std::to_string(i));
  for (int i = 0; i < 600; ++i) second.push_back("second " + std::to_string(i));
  writeTelemetry(w.get(), Lines(first));
  LinesOnceItHolds(path_, "first 599");
  writeTelemetry(w.get(), Lines(second));
  auto got = LinesOnceItHolds(path_, "second 599");
  ASSERT_EQ(got.size(), 1000u);
  EXPECT_EQ(got.front(), "first 200");
  EXPECT_EQ(got.back(), "second 599");
}

// The temporary file is a FIFO that the test reads slowly: the writer stalls in its write, the
// loop's readings are dropped, and their kernel lines still reach the next file written.
TEST_F(TelemetryWriterTest, KernelLinesOfDroppedReadingsSurviveAStalledWriter) {
  ASSERT_EQ(::mkfifo((path_ + ".tmp").c_str(), 0600), 0);
  auto w = Make();
  std::vector<std::string> big;  // more than a pipe holds, so the write itself stalls
  for (int i = 0; i < 300; ++i) big.push_back("big " + std::to_string(i) + std::string(1000, 'x'));
  writeTelemetry(w.get(), Lines(big));
  // Returns once the task has taken the reading and opened the FIFO.
  int fd = ::open((path_ + ".tmp").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  writeTelemetry(w.get(), Lines({"k2"}));  // waits in the slot
  writeTelemetry(w.get(), Lines({"k3"}));  // dropped
  writeTelemetry(w.get(), Lines({"k4"}));  // dropped
  EXPECT_EQ(log_.Lines(), std::vector<std::string>{"telemetry write is not keeping up (" + path_ +
                                                   "); dropping samples until it does"});
  char buf[65536];
  while (::read(fd, buf, sizeof buf) > 0) {
  }
  ::close(fd);
  LinesOnceItHolds(path_, "k2");
  writeTelemetry(w.get(), Lines({"k5"}));
  auto got = LinesOnceItHolds(path_, "k5");
  ASSERT_EQ(got.size(), 304u);
  EXPECT_EQ(std::vector<std::string>(got.begin() + 300, got.end()),
            (std::vector<std::string>{"k2", "k3", "k4", "k5"}));
  EXPECT_EQ(log_.Lines().back(), "telemetry writer caught up; sampling again");
}

TEST_F(TelemetryWriterTest, FileErrorsAreLoggedAndTheWriterGoesOn) {
  testing::LogCapture log;
  writeTelemetryFile(dir_.Path("missing/t.json"), Lines({}), log.log());
  ASSERT_EQ(::mkdir(path_.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(dir_.Path("telemetry.json/inside").c_str(), 0755), 0);  // not empty
  writeTelemetryFile(path_, Lines({}), log.log());
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{"telemetry write failed: open " +
                                                       dir_.Path("missing/t.json.tmp") +
                                                       ": no such file or directory",
                                                   "telemetry rename failed: rename " + path_ +
                                                       ".tmp " + path_ + ": is a directory"}));
}

TEST_F(TelemetryWriterTest, TheTaskEndsWithTheContext) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  Config cfg;
  cfg.telemetry_path = path_;
  auto w = newTelemetryWriter(cfg, ctx, log_.log());
  cancel();
  writeTelemetry(w.get(), Lines({"late"}));  // queued, never written
  w.reset();                                 // joins the ended task
  EXPECT_FALSE(IsRegular(path_));
}

}  // namespace
}  // namespace pelmor::host
