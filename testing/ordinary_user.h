#pragma once

// Root reads and writes past every permission, so a test of a permission error cannot run as
// root. Such a test starts with
//
//   if (::geteuid() == 0) return pelmor::testing::RerunAsOrdinaryUser();
//
// which runs the same test again in a fresh process of this test binary, started through
// `setpriv` as nobody:nogroup without supplementary groups, and reports its outcome here. The
// child execs at once, so no thread of ours (the deadline timer) has to survive a fork.

namespace pelmor::testing {

// Adds a failure unless the current test ran and passed in the unprivileged child. Without
// setpriv it is a missing peer (PELMOR_SKIP_WITHOUT_PEER).
void RerunAsOrdinaryUser();

}  // namespace pelmor::testing
