// A test fixture that builds a pretend household network and runs the test's body again inside
// the PC's namespace, where the code under test sees the bridge as its own network.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "testing/pretend_lan.h"

namespace pelmor::testing {

class PretendLanTest : public ::testing::Test {
 protected:
  // `prefix` names the namespaces (with the process id); `inside_env` is the variable that tells
  // the re-run it is inside; `dnsmasq` says whether the test needs it.
  PretendLanTest(std::string prefix, std::string inside_env, bool dnsmasq = true);

  // Skips without root, `ip` (or dnsmasq where needed), or where the LAN cannot be built (a
  // derived SetUp calls it first and returns when `inside()`, `IsSkipped()` or
  // `HasFatalFailure()`).
  void SetUp() override;
  void TearDown() override;

  bool inside() const;
  // The value the re-run was given.
  std::string insideValue() const;

  // Runs this test again inside the PC's namespace with the variable set to `value`. Its
  // "bench: " lines go to standard output; a re-run that skipped skips this test; otherwise the
  // re-run must pass, and `more` (if any) is added to the failure's text.
  void runInside(const std::string& value = "1", const std::function<std::string()>& more = {});

  std::optional<PretendLan> lan_;

 private:
  std::string prefix_;
  std::string inside_env_;
  bool dnsmasq_;
};

}  // namespace pelmor::testing
