// A record's JSON text for tests that compare it with Go's; a failed encoding fails the test.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "base/json.h"

namespace pelmor::testing {

template <typename T>
std::string JsonText(const T& v) {
  auto s = base::EncodeJson(v);
  EXPECT_TRUE(s) << s.error().message();
  return s ? *s : "";
}

}  // namespace pelmor::testing
