// The warden program's Linux case: the replaced copy keeps the agent's mode.
#include <gtest/gtest.h>

#include <filesystem>

#include "agent/host/service/warden_program.h"
#include "agent/host/service/warden_program_test_fixture.h"

namespace pelmor::host {
namespace {

using namespace warden_program_test;

// The fixture's warden holds "agent v1" and its agent "agent v2", so a converging start has to
// swap. Both side files must be gone once the new copy runs.
TEST_F(StartWardenTest, AnOlderCopyIsReplaced) {
  EXPECT_TRUE(Start(true));
  EXPECT_EQ(dir_.ReadFile("warden/pelmor-warden.exe"), "agent v2");
  EXPECT_FALSE(Exists("warden/pelmor-warden.exe.prev"));
  EXPECT_FALSE(Exists("warden/pelmor-warden.exe.next"));
  EXPECT_EQ(log_.Lines(), std::vector<std::string>{
                              "update: the warden is a copy of an older agent; replacing it"});
  // perms::all masks down to the 0777 bits, so a set-id or sticky bit does not enter the
  // comparison.
  EXPECT_EQ(std::filesystem::status(dir_.Path("warden/pelmor-warden.exe")).permissions() &
                std::filesystem::perms::all,
            std::filesystem::perms(0755));
}

}  // namespace
}  // namespace pelmor::host
