/*
 * Checks which controller URLs yield a client, and that neither accepting nor refusing one puts
 * the token in the log.
 */
#include "agent/host/doors/controller.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/log_capture.h"

namespace pelmor::host {
namespace {

TEST(ControllerClientTest, OnlyHttpsOrLoopbackHttpIsHeld) {
  const std::pair<std::string, bool> cases[] = {
      {"", false},
      {"http://controller.example/", false},
      {"https://controller.example/", true},
      {"http://127.0.0.1:9/", true},
  };
  for (const auto& [url, held] : cases) {
    testing::LogCapture log;
    Config cfg;
    cfg.controller_url = url;
    cfg.controller_token = "sekrit";
    EXPECT_EQ(newController(cfg, log.log()) != nullptr, held) << url;
    // An empty URL also yields no client, but no refusal line is expected for it.
    if (!held && !url.empty()) {
      EXPECT_THAT(log.Lines(),
                  ::testing::ElementsAre("controller: " + url +
                                         " is not https; running without a controller"));
    }
    // Runs for accepted URLs too, so a line logged on success is also searched for the token.
    for (const std::string& line : log.Lines()) {
      EXPECT_THAT(line, ::testing::Not(::testing::HasSubstr("sekrit")));
    }
  }
}

}  // namespace
}  // namespace pelmor::host
