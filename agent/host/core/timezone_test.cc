#include "agent/host/core/timezone.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace pelmor::host {
namespace {

using ::testing::ElementsAre;

TEST(LocalTimezoneTest, ReadsTheZoneTheLinkNames) {
  pelmor::testing::TempDir dir;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/usr/share/zoneinfo/Europe/Berlin", "Europe/Berlin"},
      {"../usr/share/zoneinfo/America/Argentina/Salta", "America/Argentina/Salta"},
      {"/usr/share/zoneinfo/UTC", "UTC"},
      {"/usr/share/zoneinfo/posix/Asia/Tokyo", "Asia/Tokyo"},
      {"/usr/share/zoneinfo/Etc/GMT+5", "Etc/GMT+5"},
      {"/usr/share/zoneinfo/", ""},
      {"/etc/timezone-copy", ""},
      {"/usr/share/zoneinfo/Europe/Berlin\nx", ""},
  };
  for (const auto& [target, want] : cases) {
    std::string link = dir.Path("localtime");
    ::unlink(link.c_str());
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    EXPECT_EQ(internal::localTimezone(link), want) << target;
  }
  // A copied file, not a link, cannot be told.
  dir.WriteFile("copied", "TZif2");
  EXPECT_EQ(internal::localTimezone(dir.Path("copied")), "");
  EXPECT_EQ(internal::localTimezone(dir.Path("missing")), "");
}

class FakeGuest : public TimezoneGuest {
 public:
  bool supports = true;
  base::Status answer;
  std::vector<std::string> sent;

  bool SupportsTimezone() const override { return supports; }
  base::Status SetTimezone(const base::Context&, std::string_view zone) override {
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
