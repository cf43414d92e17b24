#include <gtest/gtest.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "base/line_reader.h"
#include "base/unique_fd.h"

namespace pelmor::base {
namespace {

// The lines a reader with a 4-byte start and a 16-byte bound gives for `input` (written whole,
// then the stream ends), and the error that ended it.
struct Read {
  std::vector<std::string> lines;
  std::string end;
};

Read ReadAll(const std::string& input) {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  Connection reader{UniqueFd{fds[0]}, "reader"};
  Connection writer{UniqueFd{fds[1]}, "writer"};
  EXPECT_TRUE(writer.WriteAll(Context::Background(), input));
  writer.Close();
  LineReader lines(reader, 4, 16);
  Read got;
  for (;;) {
    Result<std::string> line = lines.Next(Context::Background());
    if (!line) {
      got.end = line.error().message();
      // Reading stays stopped.
      EXPECT_EQ(lines.Next(Context::Background()).error().message(), got.end);
      return got;
    }
    got.lines.push_back(*line);
  }
}

TEST(AdminPortLines, ReadsAsGoScannerWithItsBufferBound) {
  const std::string k15(15, 'a'), k16(16, 'b');
  struct Case {
    std::string name, input;
    std::vector<std::string> lines;
    std::string end;
  } cases[] = {
      {"nothing", "", {}, "EOF"},
      {"lines", "one\ntwo\n", {"one", "two"}, "EOF"},
      {"a last line without its ending", "one\ntwo", {"one", "two"}, "EOF"},
      {"one CR before LF dropped", "a\r\nb\r\r\n\r\n", {"a", "b\r", ""}, "EOF"},
      {"a CR at the very end dropped", "a\r", {"a"}, "EOF"},
      {"empty lines kept for the caller", "\n\n", {"", ""}, "EOF"},
      // The line and its LF fill the largest buffer exactly: still read.
      {"15 bytes and LF fit", k15 + "\nz\n", {k15, "z"}, "EOF"},
      {"15 bytes at the end fit", k15, {k15}, "EOF"},
      {"16 bytes and LF do not", "x\n" + k16 + "\nz\n", {"x"}, "bufio.Scanner: token too long"},
      {"16 bytes at the end do not", k16, {}, "bufio.Scanner: token too long"},
      {"15 bytes, CR and LF do not", k15 + "\r\n", {}, "bufio.Scanner: token too long"},
  };
  for (const Case& c : cases) {
    Read got = ReadAll(c.input);
    EXPECT_EQ(got.lines, c.lines) << c.name;
    EXPECT_EQ(got.end, c.end) << c.name;
  }
}

TEST(AdminPortLines, TheReadsErrorComesAfterThePartialLine) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  Connection reader{UniqueFd{fds[0]}, "reader"};
  Connection writer{UniqueFd{fds[1]}, "writer"};
  ASSERT_TRUE(writer.WriteAll(Context::Background(), "whole\npart"));
  LineReader lines(reader, 64, 1024);
  EXPECT_EQ(lines.Next(Context::Background()).value(), "whole");
  // The read that would complete "part" fails: the partial line still counts, then the error.
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  Result<std::string> part = lines.Next(ctx);
  ASSERT_TRUE(part) << part.error().message();
  EXPECT_EQ(*part, "part");
  part = lines.Next(ctx);
  ASSERT_FALSE(part);
  EXPECT_EQ(part.error().message(), "context canceled");
}

}  // namespace
}  // namespace pelmor::base
