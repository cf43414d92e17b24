// The release commands' Linux case: the candidate program run is a shell script.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "agent/host/service/release_commands.h"
#include "testing/temp_dir.h"

namespace pelmor::host {
namespace {

// Shell scripts play the candidate program, so what selfTest really hands a child process is what
// gets checked. "good" exits 0 only when --verify-agent is its first argument and PELMOR_KEYRING
// is /k. "bad" prints its second argument, /f, between blanks that the message must trim, while
// "mute" prints nothing, so its message ends at the status with no colon.
TEST(SelfTestTest, RunsTheCandidateWithTheKeyringAndCarriesItsOutput) {
  pelmor::testing::TempDir dir;
  dir.WriteFile("good", "#!/bin/sh\n[ \"$1\" = --verify-agent ] && [ \"$PELMOR_KEYRING\" = /k ]\n");
  dir.WriteFile("bad", "#!/bin/sh\necho \"  $2 is not it \"\nexit 1\n");
  dir.WriteFile("mute", "#!/bin/sh\nexit 3\n");
  for (const char* name : {"good", "bad", "mute"}) ::chmod(dir.Path(name).c_str(), 0755);
  EXPECT_TRUE(internal::selfTest(base::Context::Background(), dir.Path("good"), "/f", "/k"));
  EXPECT_EQ(internal::selfTest(base::Context::Background(), dir.Path("bad"), "/f", "/k")
                .error()
                .message(),
            "exit status 1: /f is not it");
  EXPECT_EQ(internal::selfTest(base::Context::Background(), dir.Path("mute"), "/f", "/k")
                .error()
                .message(),
            "exit status 3");
}

}  // namespace
}  // namespace pelmor::host
