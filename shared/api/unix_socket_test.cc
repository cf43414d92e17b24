#include "shared/api/unix_socket.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include "base/unique_fd.h"
#include "testing/linear_time.h"
#include "testing/socket_pair.h"
#include "testing/temp_dir.h"

namespace pelmor::api {
namespace {

// Sends `text` down one end of a socket pair and closes it; reads it with ReadJsonValue.
struct Read {
  base::Result<std::string> text;
  double seconds;
};

Read ReadJsonValueOf(const std::string& text) {
  auto [read_end, write_end] = testing::StreamSocketPair();
  UnixConn reader{base::Connection(base::UniqueFd(read_end), "pair")};
  UnixConn writer{base::Connection(base::UniqueFd(write_end), "pair")};
  std::jthread send([&] {
    (void)writer.WriteAll(base::Context::Background(), text);
    writer.Close();
  });
  const auto start = std::chrono::steady_clock::now();
  base::Result<std::string> got = reader.ReadJsonValue(base::Context::Background(), 64 << 20);
  return {std::move(got),
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count()};
}

std::string Unterminated(std::size_t size) {
  std::string text = "{\"directive\":[";
  while (text.size() < size) text += "\"abcdefgh\",12345,";
  return text;
}

TEST(UnixConnTest, ReadJsonValueStopsAtTheValueOrTheEnd) {
  Read whole = ReadJsonValueOf(R"({"verb":"status"})");
  ASSERT_TRUE(whole.text) << whole.text.error().message();
  EXPECT_EQ(*whole.text, R"({"verb":"status"})");
  Read cut = ReadJsonValueOf(R"({"verb":)");
  ASSERT_TRUE(cut.text);
  EXPECT_EQ(*cut.text, R"({"verb":)");
}

// Reading a value that never ends costs time linear in its length: no rescan of the buffer per
// read.
TEST(UnixConnTest, ReadJsonValueScansEachByteOnce) {
  testing::ExpectLinearTime([](std::size_t size) {
    Read read = ReadJsonValueOf(Unterminated(size));
    EXPECT_TRUE(read.text);
    if (read.text) {
      EXPECT_GE(read.text->size(), size);
    }
    return read.seconds;
  });
}

using namespace std::chrono_literals;

bool Exists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

// Replacing a listening socket with another (as a restarted server does) releases the old one
// whole and keeps the new one working: no use of freed members, no leaked socket file.
TEST(UnixListenerTest, MoveAssignmentOntoALiveListener) {
  testing::TempDir dir;
  std::string old_path = dir.Path("old.sock"), new_path = dir.Path("new.sock");
  base::Result<UnixListener> held = UnixListener::Listen(old_path);
  base::Result<UnixListener> next = UnixListener::Listen(new_path);
  ASSERT_TRUE(held && next);
  *held = std::move(*next);
  EXPECT_FALSE(Exists(old_path));
  EXPECT_FALSE(UnixConn::Dial(base::Context::Background(), old_path));

  auto accepted =
      std::async(std::launch::async, [&] { return held->Accept(base::Context::Background()); });
  base::Result<UnixConn> client = UnixConn::Dial(base::Context::Background(), new_path);
  ASSERT_TRUE(client) << client.error().message();
  base::Result<UnixConn> server = accepted.get();
  ASSERT_TRUE(server) << server.error().message();
  ASSERT_TRUE(client->WriteAll(base::Context::Background(), R"({"kind":"stop"} trailing)"));
  EXPECT_EQ(server->ReadJsonValue(base::Context::Background(), 1 << 10).value_or(""),
            R"({"kind":"stop"} trailing)");

  // The moved-from listener is empty and harmless; the file goes with the one that holds it.
  *next = UnixListener();
  EXPECT_TRUE(Exists(new_path));
  *held = UnixListener();
  EXPECT_FALSE(Exists(new_path));
}

TEST(UnixConnTest, ReadsEndAtTheConnectionsDeadlineOrTheCap) {
  testing::TempDir dir;
  std::string path = dir.Path("s.sock");
  base::Result<UnixListener> listener = UnixListener::Listen(path);
  ASSERT_TRUE(listener);
  auto accepted =
      std::async(std::launch::async, [&] { return listener->Accept(base::Context::Background()); });
  base::Result<UnixConn> client = UnixConn::Dial(base::Context::Background(), path);
  ASSERT_TRUE(client);
  base::Result<UnixConn> server = accepted.get();
  ASSERT_TRUE(server);

  server->SetDeadline(std::chrono::steady_clock::now() + 50ms);
  base::Result<std::string> silent = server->ReadJsonValue(base::Context::Background(), 1 << 10);
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().message(), "read unix " + path + ": i/o timeout");

  server->SetDeadline(base::SteadyTime::max());
  ASSERT_TRUE(client->WriteAll(base::Context::Background(), "[" + std::string(64, '1')));
  base::Result<std::string> endless = server->ReadJsonValue(base::Context::Background(), 16);
  ASSERT_FALSE(endless);
  EXPECT_EQ(endless.error().message(),
            "read unix " + path + ": more than 16 bytes without a whole value");
}

}  // namespace
}  // namespace pelmor::api
