#include <gtest/gtest.h>

#include "agent/platform/linux_service_registry.h"
#include "base/read_file.h"
#include "testing/temp_dir.h"

namespace pelmor::platform {
namespace {

TEST(LinuxServiceRegistry, CreatesUpdatesDeletesAndListsServicesOnly) {
  testing::TempDir dir;
  LinuxServiceRegistry registry(dir.Path("services"));
  base::Result<bool> created =
      registry.CreateOrUpdate({.name = "pelmor-agent", .program = "/p/a.exe", .argument = "run"});
  ASSERT_TRUE(created);
  EXPECT_TRUE(*created);
  base::Result<bool> updated =
      registry.CreateOrUpdate({.name = "pelmor-agent", .program = "/p/b.exe", .argument = "run"});
  ASSERT_TRUE(updated);
  EXPECT_FALSE(*updated);
  ASSERT_TRUE(registry.CreateOrUpdate(
      {.name = "pelmor-update", .program = "/bin/sh", .argument = "/p/u.sh", .task = true}));

  base::Result<LinuxServiceControl::Programs> programs = RegisteredServices(dir.Path("services"));
  ASSERT_TRUE(programs) << programs.error().message();
  ASSERT_EQ(programs->size(), 1u);
  EXPECT_EQ(programs->at("pelmor-agent").argv, (std::vector<std::string>{"/p/b.exe", "run"}));
  EXPECT_TRUE(programs->at("pelmor-agent").reports_status);
  // The failure actions of every registered service.
  EXPECT_TRUE(programs->at("pelmor-agent").restarts_on_failure);

  ASSERT_TRUE(registry.Delete("pelmor-agent"));
  base::Status again = registry.Delete("pelmor-agent");
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(kErrServiceDoesNotExist));
  EXPECT_FALSE(registry.Delete("../x"));
  EXPECT_FALSE(registry.CreateOrUpdate({.name = "../x"}));
  EXPECT_FALSE(RegisteredServices(dir.Path("absent")));
}

// A registry made in a named network namespace records it for its services (never for a task,
// which is started by a command of its own), and the services start in it.
TEST(LinuxServiceRegistry, RecordsTheNetworkNamespaceOfItsServices) {
  testing::TempDir dir;
  LinuxServiceRegistry registry(dir.Path("services"), "/run/netns/pelmor-run-pc");
  ASSERT_TRUE(
      registry.CreateOrUpdate({.name = "pelmor-agent", .program = "/p/a", .argument = "run"}));
  ASSERT_TRUE(registry.CreateOrUpdate(
      {.name = "pelmor-update", .program = "/bin/sh", .argument = "/p/u.sh", .task = true}));
  EXPECT_EQ(*RegisteredNetworkNamespace(dir.Path("services"), "pelmor-agent"),
            "/run/netns/pelmor-run-pc");
  EXPECT_EQ(*RegisteredNetworkNamespace(dir.Path("services"), "pelmor-update"), "");
  EXPECT_FALSE(RegisteredNetworkNamespace(dir.Path("services"), "pelmor-warden"));
  EXPECT_EQ(RegisteredServices(dir.Path("services"))->at("pelmor-agent").network_namespace,
            "/run/netns/pelmor-run-pc");

  // Registered again from the machine's own network, the record goes.
  LinuxServiceRegistry own(dir.Path("services"));
  ASSERT_TRUE(own.CreateOrUpdate({.name = "pelmor-agent", .program = "/p/a", .argument = "run"}));
  EXPECT_EQ(*RegisteredNetworkNamespace(dir.Path("services"), "pelmor-agent"), "");
  EXPECT_EQ(base::ReadFile(dir.Path("services/pelmor-agent.json"))->find("network_namespace"),
            std::string::npos);
}

// This test's own process runs in the machine's network: no namespace to record.
TEST(CurrentNetworkNamespace, TheMachinesOwnIsEmpty) {
  base::Result<std::string> here = CurrentNetworkNamespace();
  ASSERT_TRUE(here) << here.error().message();
  EXPECT_EQ(*here, "");
}

}  // namespace
}  // namespace pelmor::platform
