// The operations' verbs against the real account database.
#include <gtest/gtest.h>
#include <unistd.h>

#include "agent/cli/account.h"
#include "agent/cli/operations_test_fixture.h"
#include "base/process.h"
#include "testing/peer.h"

namespace pelmor::cli {
namespace {

// The full name comes from the account database: a real account made with useradd.
TEST_F(OperationsTest, CliPeerFullNameIsTheGecosUpToTheFirstComma) {
  if (::geteuid() != 0) PELMOR_SKIP_WITHOUT_PEER("useradd needs root");
  const std::string name = "pelmorcli" + std::to_string(::getpid() % 100000);
  base::RunResult added =
      base::Run(base::Context::Background(), {"useradd", "-M", "-c", "Ada Lovelace,,,", name});
  if (!added.ok()) PELMOR_SKIP_WITHOUT_PEER("useradd: " + added.output);
  EXPECT_EQ(accountName(name), "Ada Lovelace");
  EXPECT_EQ(accountName("no-such-account-anywhere"), "");
  EXPECT_EQ(accountName(""), "");
  base::Run(base::Context::Background(), {"userdel", name});
}

}  // namespace
}  // namespace pelmor::cli
