// What the tests of the operations' verbs share: a table of command lines, each run against the
// scripted agent, with the directive it sent.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/cli/cli_test_fixture.h"

namespace pelmor::cli {

struct Case {
  std::string label;
  std::vector<std::string> words;
  int code;
  std::string out, err;
  std::string kind, payload;  // the directive sent; no kind when none is
};

// Runs each case against the door, which answers with what the case's script chose.
class OperationsTest : public CliTest {
 protected:
  void Check(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      const size_t before = Door().Received().size();
      Ran ran = Run(c.words);
      EXPECT_EQ(ran.code, c.code) << c.label;
      EXPECT_EQ(ran.out, c.out) << c.label;
      EXPECT_EQ(ran.err, c.err) << c.label;
      std::vector<api::Directive> got = Door().Received();
      if (c.kind.empty()) {
        EXPECT_EQ(got.size(), before) << c.label << ": sent " << got.back().kind;
        continue;
      }
      ASSERT_EQ(got.size(), before + 1) << c.label;
      EXPECT_EQ(got.back().kind, c.kind) << c.label;
      EXPECT_EQ(got.back().payload, c.payload) << c.label;
    }
  }
};

}  // namespace pelmor::cli
