// The control-channel relay between a host client and a scripted guest on real Unix sockets.
#include "testing/guestagent/channel_tap.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/guestfirmware/frame.h"
#include "agent/guestfirmware/protocol.h"
#include "agent/guestfirmware/unix_dial.h"
#include "base/json.h"
#include "base/process.h"
#include "testing/guestagent/client/socket_guest.h"
#include "testing/temp_dir.h"

namespace pelmor::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::MatchesRegex;

// Sends one request and reads one frame back, which is its answer because no other call is in
// flight on the stream. An error text and a payload share the place after the id, so id 8 with the
// error "no room" gives "8 no room".
std::string Call(guestfirmware::Stream& stream, uint64_t id, const std::string& verb) {
  const base::Context ctx = base::Context::Background();
  guestfirmware::Request request{id, verb, base::RawJson{""}};
  EXPECT_TRUE(guestfirmware::WriteFrame(ctx, stream, base::EncodeJson(request).value()));
  auto body = guestfirmware::ReadFrame(ctx, stream);
  if (!body) return body.error().message();
  auto response = base::DecodeJson<guestfirmware::Response>(*body);
  if (!response) return response.error().message();
  return fmt::format("{} {}{}", response->id, response->error, response->payload.text);
}

TEST(ChannelTapTest, RelaysEveryFrameAndTimesEachAnsweredCall) {
  TempDir dir;
  const std::string host = dir.Path("ctl.sock");
  ChannelTap tap(host, 30s);
  SocketGuest guest(ChannelTap::GuestPath(host));  // appears after the tap waits for it
  guest.Answer([](const SeenRequest& request) {
    // The delay sets a lower bound that the measured time has to reach.
    if (request.verb == "app.converge") return GuestAnswer::Ok("true").After(300ms);
    if (request.verb == "app.stage") return GuestAnswer::Fail("no room");
    return GuestAnswer::Ok();
  });
  // Taken before the first request, so the summary below keeps all three calls.
  const auto from = std::chrono::steady_clock::now();
  base::Result<std::unique_ptr<guestfirmware::FdStream>> stream;
  for (auto deadline = from + 30s; std::chrono::steady_clock::now() < deadline;) {
    stream = guestfirmware::DialUnix(base::Context::Background(), host);
    if (stream) break;
    base::Context::Background().WaitFor(20ms);  // the relay listens once the guest's socket is up
  }
  ASSERT_TRUE(stream) << stream.error().message();
  EXPECT_EQ(Call(**stream, 7, "app.converge"), "7 true");
  EXPECT_EQ(Call(**stream, 8, "app.stage"), "8 no room");
  EXPECT_EQ(Call(**stream, 9, "app.converge"), "9 true");
  EXPECT_THAT(guest.Verbs(), ElementsAre("app.converge", "app.stage", "app.converge"));

  // No waiting is needed: the tap records an answer before it forwards it, and each Call has
  // already read its answer.
  const std::vector<TappedCall> calls = tap.Answered();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_GE(calls[0].took, 300ms);
  EXPECT_EQ(calls[1].error, "no room");
  EXPECT_LT(calls[1].took, 300ms);
  const std::vector<std::string> lines = TimePerVerb(calls, from);
  // Three calls make two lines, because both app.converge calls are summed into one; it comes
  // first as the verb sent first.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], MatchesRegex("app.converge \u00d72 [0-9]+ ms \\([0-9]+ ms\\)"));
  EXPECT_THAT(lines[1], MatchesRegex("app.stage \u00d71 [0-9]+ ms \\([0-9]+ ms\\)"));
  // The limit is inclusive, so the third call counts while the two sent before it drop out.
  EXPECT_THAT(TimePerVerb(calls, calls[2].sent),
              ElementsAre(MatchesRegex("app.converge \u00d71 .*")));
}

TEST(ChannelTapTest, WrappedQemuListensBesideTheHostsSocket) {
  TempDir dir;
  // This fake prints each argument on its own line, which shows both the words and where they were
  // split.
  dir.WriteFile("qemu", "#!/bin/sh\nprintf '%s\\n' \"$@\"\n");
  ASSERT_TRUE(base::RunChecked(base::Context::Background(), {"chmod", "+x", dir.Path("qemu")}));
  const std::string host = dir.Path("run/ctl.sock");
  auto wrapper = ChannelTap::WrapQemu(dir.Path("qemu"), dir.path(), host);
  ASSERT_TRUE(wrapper) << wrapper.error().message();
  // Three cases in one run: the control socket's word is redirected, the QMP address has no
  // ",path=" and stays as it is, and "two words" has to remain a single argument.
  auto said = base::RunChecked(
      base::Context::Background(),
      {*wrapper, "-chardev", "socket,id=pelmorctl,path=" + host + ",server=on,wait=off", "-qmp",
       "unix:" + dir.Path("run/qmp.sock") + ",server=on,wait=off", "two words"});
  ASSERT_TRUE(said) << said.error().message();
  EXPECT_EQ(*said, "-chardev\nsocket,id=pelmorctl,path=" + host +
                       ".guest,server=on,wait=off\n-qmp\nunix:" + dir.Path("run/qmp.sock") +
                       ",server=on,wait=off\ntwo words\n");
  // The quote is refused before any script is written.
  EXPECT_FALSE(ChannelTap::WrapQemu(dir.Path("qemu"), dir.path(), "/tmp/it's"));
}

}  // namespace
}  // namespace pelmor::testing
