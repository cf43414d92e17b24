// The controller client's Linux case: the node's timezone read from the link /etc/localtime is.
#include <gtest/gtest.h>
#include <unistd.h>

#include "agent/host/doors/controller.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace pelmor::host {
namespace {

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
