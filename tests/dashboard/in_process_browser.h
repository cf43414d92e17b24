// Chromium driven by a playwright-core script against a dashboard served in this process, both in
// a network namespace of the calling thread's own that has only its loopback link.
#pragma once

#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "base/http/server.h"
#include "base/process.h"
#include "base/task_group.h"
#include "dashboard/router.h"
#include "dashboard/test_support.h"
#include "testing/peer.h"

namespace pelmor::dashboard::test {

// Skips (or fails, when peers are required) without root, ip, node or chromium. Like GTEST_SKIP
// it returns from this helper only: the caller checks IsSkipped() and HasFatalFailure().
inline void NeedBrowserPeers() {
  if (::geteuid() != 0) PELMOR_SKIP_WITHOUT_PEER("a network namespace needs root");
  for (const char* program : {"ip", "node", "chromium"}) {
    if (!base::LookPath(program)) PELMOR_SKIP_WITHOUT_PEER(std::string(program) + " is missing");
  }
}

// Moves this thread, and every thread and server it starts from now on, into a network namespace
// with only loopback up. Servers a test needs on loopback are made after this.
inline bool EnterLoopbackOnlyNamespace() {
  if (::unshare(CLONE_NEWNET) != 0) return false;
  return base::RunChecked(base::Context::Background(), {"ip", "link", "set", "lo", "up"})
      .has_value();
}

// Serves `d`'s dashboard on loopback while `script` runs under node, with PLAYWRIGHT, CHROMIUM,
// DASHBOARD (the base URL), PROFILES and HOME set besides `env`.
inline base::RunResult DriveInChromium(TestDashboard& d, const std::string& script,
                                       std::vector<std::pair<std::string, std::string>> env,
                                       base::Duration limit) {
  const base::Context background = base::Context::Background();
  http::Server server([&d](http::Request& request) { return ServeHTTP(d.app, request); });
  base::Result<std::string> address = server.ListenTCP("127.0.0.1:0");
  if (!address) {
    base::RunResult failed;
    failed.status = base::Fail(address.error());
    return failed;
  }
  auto [serving, stop] = base::WithCancel(background);
  base::TaskGroup tasks;
  tasks.Go([&server, serving = serving] { (void)server.Serve(serving); });

  base::RunOptions options;
  options.env = {{"PLAYWRIGHT", PELMOR_DASHBOARD_WEB_DIR "/node_modules/playwright-core"},
                 {"CHROMIUM", *base::LookPath("chromium")},
                 {"DASHBOARD", "http://" + *address},
                 {"PROFILES", d.dir.Path("profiles")},
                 {"HOME", d.dir.path()}};
  options.env.insert(options.env.end(), env.begin(), env.end());
  auto [ctx, cancel] = base::WithTimeout(background, limit);
  base::RunResult run = base::Run(ctx, {"node", script}, options);
  cancel();
  stop();
  return run;
}

}  // namespace pelmor::dashboard::test
