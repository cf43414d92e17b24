#include "agent/host/doors/controller.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "testing/log_capture.h"
#include "testing/temp_dir.h"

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
    if (!held && !url.empty()) {
      EXPECT_THAT(log.Lines(),
                  ::testing::ElementsAre("controller: " + url +
                                         " is not https; running without a controller"));
    }
    for (const std::string& line : log.Lines()) {
      EXPECT_THAT(line, ::testing::Not(::testing::HasSubstr("sekrit")));
    }
  }
}

TEST(ControllerClientTest, WithoutAControllerTheTenantComesFromTheCache) {
  testing::TempDir dir;
  dir.WriteFile("assignment.json", R"({"tenant":"t7","role":"primary"})");
  ASSERT_EQ(::symlink("/usr/share/zoneinfo/Europe/Berlin", dir.Path("localtime").c_str()), 0);
  Config cfg;
  cfg.node = "n1";
  cfg.role = "diskless";
  cfg.assignment_cache = dir.Path("assignment.json");
  EXPECT_EQ(nodeInfo(cfg, dir.Path("localtime")),
            (api::NodeInfo{"n1", "diskless", "Europe/Berlin"}));
  testing::LogCapture log;
  EXPECT_EQ(resolveTenant(cfg, base::Context::Background(), nullptr, log.log()), "t7");
}

}  // namespace
}  // namespace pelmor::host
