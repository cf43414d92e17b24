/*
 * Drives pushTimezone through its four outcomes against a fake guest and compares the exact log
 * line of each. Every block builds its own capture and guest, so no line or recorded zone carries
 * over into the next case.
 */
#include "agent/host/core/timezone.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/log_capture.h"

namespace pelmor::host {
namespace {

using ::testing::ElementsAre;

class FakeGuest : public TimezoneGuest {
 public:
  bool supports = true;
  // Default-constructed, this is a success, which the last case relies on.
  base::Status answer;
  std::vector<std::string> sent;

  bool SupportsTimezone() const override { return supports; }
  base::Status SetTimezone(const base::Context&, std::string_view zone) override {
    // The view is copied into a string, since the caller's characters need not outlive the call.
    sent.emplace_back(zone);
    return answer;
  }
};

TEST(PushTimezoneTest, LogsEachOutcome) {
  const base::Context ctx = base::Context::Background();
  {
    pelmor::testing::LogCapture capture;
    FakeGuest guest;
    internal::pushTimezone(ctx, guest, "", capture.log());
    EXPECT_THAT(capture.Lines(),
                ElementsAre("timezone: this host names no timezone; the guest stays on UTC"));
    // Checking the recorder as well as the log proves that the early return came before any send.
    EXPECT_TRUE(guest.sent.empty());
  }
  {
    pelmor::testing::LogCapture capture;
    FakeGuest guest;
    guest.supports = false;
    internal::pushTimezone(ctx, guest, "Europe/Berlin", capture.log());
    EXPECT_THAT(capture.Lines(), ElementsAre("timezone: this guest cannot be told its timezone "
                                             "(Europe/Berlin); it stays on UTC"));
    EXPECT_TRUE(guest.sent.empty());
  }
  {
    pelmor::testing::LogCapture capture;
    FakeGuest guest;
    // The error text must come out unchanged inside the log line.
    guest.answer = base::Fail(base::Error("guestfirmware: control channel down"));
    internal::pushTimezone(ctx, guest, "Europe/Berlin", capture.log());
    EXPECT_THAT(
        capture.Lines(),
        ElementsAre("timezone: guestfirmware: control channel down; the guest stays on UTC"));
  }
  {
    pelmor::testing::LogCapture capture;
    FakeGuest guest;
    internal::pushTimezone(ctx, guest, "Europe/Berlin", capture.log());
    EXPECT_THAT(guest.sent, ElementsAre("Europe/Berlin"));
    EXPECT_THAT(capture.Lines(), ElementsAre("timezone: the guest runs on Europe/Berlin"));
  }
}

}  // namespace
}  // namespace pelmor::host
