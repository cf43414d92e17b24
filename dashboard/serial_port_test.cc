#include "dashboard/serial_port.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <regex>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/line_reader.h"
#include "base/unique_fd.h"
#include "testing/temp_dir.h"

namespace pelmor::dashboard {
namespace {

using namespace std::chrono_literals;
using api::Directive;
using api::DirectiveOutcome;

constexpr auto kWithin = 10s;

base::Context Within(base::Duration d = kWithin) {
  // The cancel function only frees the timer early; the timer ends the context anyway.
  return base::WithTimeout(base::Context::Background(), d).first;
}

// The host's end of one socket pair per open: the test reads the client's frames and answers.
class Host {
 public:
  explicit Host(int fd) : conn_(base::UniqueFd(fd), "host"), lines_(conn_, 4096, 4 << 20) {}
  // The next non-empty line the client wrote.
  std::string Line() {
    for (;;) {
      base::Result<std::string> line = lines_.Next(Within());
      if (!line) return "<" + line.error().message() + ">";
      if (!line->empty()) return *line;
    }
  }
  Directive Next() { return base::DecodeJson<Directive>(Line()).value_or(Directive{}); }
  void Answer(const std::string& text) { ASSERT_TRUE(conn_.WriteAll(Within(), text + "\n")); }
  void Answer(const DirectiveOutcome& o) { Answer(base::EncodeJson(o).value()); }
  base::Connection& conn() { return conn_; }

 private:
  base::Connection conn_;
  base::LineReader lines_;
};

// A serial port whose every open makes a fresh socket pair and hands its other end to hosts.
class SerialPortTest : public ::testing::Test {
 protected:
  SerialPort::Options Opener() {
    SerialPort::Options options;
    options.open = [this]() -> base::Result<base::Connection> {
      int fds[2];
      if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        return base::Fail(base::Error::FromErrno(errno, "socketpair"));
      }
      if (prepare_) prepare_(fds[1]);
      std::lock_guard lock(mu_);
      hosts_.push_back(std::make_shared<Host>(fds[0]));
      opened_.notify_all();
      return base::Connection(base::UniqueFd(fds[1]), "test-port");
    };
    return options;
  }
  // The host end of the `n`th open (from 0), waiting for it.
  Host& HostOf(size_t n) {
    std::unique_lock lock(mu_);
    EXPECT_TRUE(opened_.wait_for(lock, kWithin, [&] { return hosts_.size() > n; }));
    if (hosts_.size() <= n) std::abort();
    return *hosts_[n];
  }
  size_t Opens() {
    std::lock_guard lock(mu_);
    return hosts_.size();
  }
  std::future<base::Result<DirectiveOutcome>> Async(SerialPort& port, Directive d,
                                                    base::Context ctx = Within()) {
    return std::async(std::launch::async, [&port, d, ctx] { return port.Submit(ctx, d); });
  }

  std::function<void(int)> prepare_;
  std::mutex mu_;
  std::condition_variable opened_;
  std::vector<std::shared_ptr<Host>> hosts_;
};

std::string Message(const base::Result<DirectiveOutcome>& r) {
  return r ? "outcome " + r->id + " " + r->state : r.error().message();
}

TEST_F(SerialPortTest, EachCallerGetsItsOwnOutcomeWhateverTheOrder) {
  SerialPort port(Opener());
  auto first = Async(port, {"a1", "app-usage", "photos"});
  Host& host = HostOf(0);
  EXPECT_EQ(host.Next().id, "a1");
  auto second = Async(port, {"b2", "app-usage", "notes"});
  EXPECT_EQ(host.Next().id, "b2");
  host.Answer(api::Done("b2", "second"));
  host.Answer(api::Failed("a1", "first"));
  base::Result<DirectiveOutcome> a = first.get(), b = second.get();
  ASSERT_TRUE(a && b) << Message(a) << Message(b);
  EXPECT_EQ(*a, api::Failed("a1", "first"));  // any state is an answer
  EXPECT_EQ(*b, api::Done("b2", "second"));
  EXPECT_EQ(Opens(), 1u);
}

TEST_F(SerialPortTest, TheFrameIsALineFeedTheDirectiveAndALineFeed) {
  SerialPort port(Opener());
  auto kept = Async(port, {"given-id", "backup-list", ""});
  Host& host = HostOf(0);
  char bytes[64] = {};
  const std::string want = "\n{\"id\":\"given-id\",\"kind\":\"backup-list\"}\n";
  size_t got = 0;
  while (got < want.size()) {
    base::Result<size_t> n = host.conn().Read(Within(), std::span(bytes + got, want.size() - got));
    ASSERT_TRUE(n && *n > 0);
    got += *n;
  }
  EXPECT_EQ(std::string(bytes, got), want);
  host.Answer(api::Done("given-id"));
  ASSERT_TRUE(kept.get());

  // Without an id one is minted: 16 lower-case hex characters, fresh each time.
  auto minted1 = Async(port, {"", "wish", "mealie"});
  Directive d1 = host.Next();
  auto minted2 = Async(port, {"", "wish", "mealie"});
  Directive d2 = host.Next();
  EXPECT_TRUE(std::regex_match(d1.id, std::regex("[0-9a-f]{16}"))) << d1.id;
  EXPECT_NE(d1.id, d2.id);
  EXPECT_EQ(d1.payload, "mealie");
  host.Answer(api::Done(d2.id, "2"));
  host.Answer(api::Done(d1.id, "1"));
  EXPECT_EQ(minted1.get()->detail, "1");
  EXPECT_EQ(minted2.get()->detail, "2");
}

TEST_F(SerialPortTest, UnreadableIdlessAndUnknownAnswersAreSkipped) {
  SerialPort port(Opener());
  auto waiting = Async(port, {"w", "app-usage", "x"});
  Host& host = HostOf(0);
  host.Next();
  host.Answer("not json");
  host.Answer(R"({"id":"","state":"failed","detail":"bad request: x"})");
  host.Answer(R"({"state":"failed","detail":"bad request: y"})");
  host.Answer(api::Done("nobody"));
  host.Answer("");
  host.Answer(api::Done("w", "mine"));
  base::Result<DirectiveOutcome> got = waiting.get();
  ASSERT_TRUE(got) << Message(got);
  EXPECT_EQ(got->detail, "mine");
  EXPECT_EQ(Opens(), 1u);
}

TEST_F(SerialPortTest, AnEndedCallerLeavesTheOthersWaiting) {
  SerialPort port(Opener());
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto gives_up = Async(port, {"gone", "app-usage", "x"}, ctx);
  Host& host = HostOf(0);
  host.Next();
  auto stays = Async(port, {"stays", "app-usage", "y"});
  host.Next();
  cancel();
  base::Result<DirectiveOutcome> ended = gives_up.get();
  ASSERT_FALSE(ended);
  EXPECT_TRUE(ended.error().Is(base::kErrCanceled)) << ended.error().message();
  // The late answer is read and dropped; the stream stays and serves the other caller.
  host.Answer(api::Done("gone"));
  host.Answer(api::Done("stays"));
  EXPECT_EQ(Message(stays.get()), "outcome stays done");
  EXPECT_EQ(Opens(), 1u);
}

TEST_F(SerialPortTest, ALineOverOneMebibyteEndsTheStreamAndTheNextCallReopens) {
  SerialPort port(Opener());
  const std::string head = R"({"id":"big","state":"done","detail":")";
  const std::string tail = R"("})";
  // With its line feed, exactly 1 MiB: read.
  auto fits = Async(port, {"big", "app-members", "x"});
  Host& host = HostOf(0);
  host.Next();
  host.Answer(head + std::string((1 << 20) - 1 - head.size() - tail.size(), 'a') + tail);
  base::Result<DirectiveOutcome> got = fits.get();
  ASSERT_TRUE(got) << Message(got);
  EXPECT_EQ(got->detail.size(), (1u << 20) - 1 - head.size() - tail.size());

  // One byte more ends the reader: every waiter on the stream fails alike.
  auto one = Async(port, {"one", "app-members", "x"});
  host.Next();
  auto two = Async(port, {"two", "app-members", "x"});
  host.Next();
  host.Answer(head + std::string((1 << 20) - head.size() - tail.size(), 'a') + tail);
  EXPECT_EQ(Message(one.get()), "the admin port closed before the host answered");
  EXPECT_EQ(Message(two.get()), "the admin port closed before the host answered");
  EXPECT_EQ(host.Line(), "<EOF>");

  auto again = Async(port, {"again", "app-usage", "x"});
  Host& second = HostOf(1);
  EXPECT_EQ(second.Next().id, "again");
  second.Answer(api::Done("again"));
  EXPECT_EQ(Message(again.get()), "outcome again done");
}

TEST(OpenAdminDevice, NoDeviceMeansNoAdminPortAndNothingStarts) {
  testing::TempDir dir;
  SerialPort port(dir.Path("pelmor.admin"));
  for (int i = 0; i < 2; ++i) {
    base::Result<DirectiveOutcome> got = port.Submit(Within(), {"", "app-usage", "x"});
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Is(kErrNoAdminPort));
    EXPECT_EQ(got.error().message(), "this node's host offers no admin port");
  }
  // Not created by the attempt.
  EXPECT_NE(::access(dir.Path("pelmor.admin").c_str(), F_OK), 0);
}

TEST(OpenAdminDevice, OtherFailuresAreReturnedAsTheyAre) {
  testing::TempDir dir;
  // A folder cannot be opened for writing.
  SerialPort port(dir.path());
  base::Result<DirectiveOutcome> got = port.Submit(Within(), {"", "app-usage", "x"});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "open " + dir.path() + ": is a directory");
}

// The fault this guards against: while the host end takes no bytes, a write that held the port's
// lock kept every other caller and the reader waiting without end.
TEST_F(SerialPortTest, AHostThatTakesNoBytesFailsTheWriteInTimeAndHoldsNobodyUp) {
  // The client's side starts with its socket buffer full, as a port nobody drains.
  prepare_ = [](int fd) {
    int small = 4096;
    ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    ASSERT_EQ(::fcntl(fd, F_SETFL, O_NONBLOCK), 0);
    const std::string junk(4096, 'x');
    while (::send(fd, junk.data(), junk.size(), MSG_NOSIGNAL) > 0) {
    }
  };
  SerialPort::Options options = Opener();
  options.write_bound = 500ms;
  SerialPort port(options);

  const auto start = std::chrono::steady_clock::now();
  auto stuck = Async(port, {"stuck", "app-install", "photos"});
  Host& host = HostOf(0);
  // Meanwhile another caller is bounded by its own context, not by the stuck write.
  base::Result<DirectiveOutcome> other = port.Submit(Within(50ms), {"other", "wish", "x"});
  ASSERT_FALSE(other);
  EXPECT_TRUE(other.error().Is(base::kErrDeadlineExceeded)) << other.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 400ms);

  base::Result<DirectiveOutcome> failed = stuck.get();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "write to the admin port: write test-port: i/o timeout");
  EXPECT_TRUE(failed.error().Is(base::kErrTimeout));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

  // The host comes late: as it drains the port the stream it never answered on works again,
  // and a frame's leading line feed sets it apart from whatever was cut.
  auto late = Async(port, {"late", "app-usage", "x"});
  Directive d;
  while (d.id != "late") {
    std::string line = host.Line();
    ASSERT_NE(line.front(), '<') << line;
    d = base::DecodeJson<Directive>(line).value_or(Directive{});
  }
  host.Answer(api::Done("late", "matched"));
  EXPECT_EQ(Message(late.get()), "outcome late done");
  EXPECT_EQ(Opens(), 1u);
}

}  // namespace
}  // namespace pelmor::dashboard
