// A test fixture that starts the maker's stand-in before each case, or skips without its peers.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "base/context.h"
#include "testing/maker_stand_in.h"
#include "testing/peer.h"

namespace pelmor::testing {

class MakerStandInTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!MakerStandIn::Available()) PELMOR_SKIP_WITHOUT_PEER("python3 and openssl");
    auto s = MakerStandIn::Start();
    ASSERT_TRUE(s) << s.error().message();
    stand_ = std::move(*s);
  }

  base::Context ctx_ = base::Context::Background();
  std::unique_ptr<MakerStandIn> stand_;
};

}  // namespace pelmor::testing
