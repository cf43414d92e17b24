#include "shared/api/unix_socket.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <string>
#include <thread>

namespace pelmor::api {
namespace {

// Sends `text` down one end of a socket pair and closes it; reads it with ReadJsonValue.
struct Read {
  base::Result<std::string> text;
  double seconds;
};

Read ReadJsonValueOf(const std::string& text) {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  UnixConn reader(fds[0], "pair"), writer(fds[1], "pair");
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

// Reading a value that never ends costs time linear in its length: a rescan of the buffer per
// read made 4 MiB sixteen times as dear as 1 MiB.
TEST(UnixConnTest, ReadJsonValueScansEachByteOnce) {
  ReadJsonValueOf(Unterminated(1 << 20));  // warm up
  const Read one = ReadJsonValueOf(Unterminated(1 << 20));
  const Read four = ReadJsonValueOf(Unterminated(4 << 20));
  ASSERT_TRUE(four.text);
  EXPECT_GE(four.text->size(), std::size_t{4 << 20});
  EXPECT_LT(four.seconds, 8 * one.seconds + 0.01)
      << "1 MiB: " << one.seconds << " s, 4 MiB: " << four.seconds << " s";
}

}  // namespace
}  // namespace pelmor::api
