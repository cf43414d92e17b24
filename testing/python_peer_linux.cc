/*
 * Runs a python3 script on a thread of its own and learns its port through a file. The thread
 * blocks in base::Run until the program ends or stop_ cancels its context. Once Start has made the
 * peer, a failure destroys it on return, which stops the program as well.
 */
#include <unistd.h>

#include "base/clock.h"
#include "base/parse_int.h"
#include "base/poll.h"
#include "base/process.h"
#include "base/strings.h"
#include "testing/python_peer.h"

namespace pelmor::testing {

bool PythonPeer::Available() { return ::access("/usr/bin/python3", X_OK) == 0; }

base::Result<std::unique_ptr<PythonPeer>> PythonPeer::Start(std::string script,
                                                            std::vector<std::string> args) {
  if (!Available()) return base::Fail(base::Error("no /usr/bin/python3"));
  std::unique_ptr<PythonPeer> peer(new PythonPeer());
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  peer->stop_ = cancel;
  // With -c, sys.argv[0] is `-c` itself, so the port's path lands in sys.argv[1], where write_port
  // looks, and the test's own arguments begin at sys.argv[2].
  std::vector<std::string> argv = {"/usr/bin/python3", "-c", std::move(script),
                                   peer->dir_.Path("port")};
  argv.insert(argv.end(), args.begin(), args.end());
  PythonPeer* self = peer.get();
  peer->thread_ = std::jthread([ctx, argv, self] {
    base::RunResult result = base::Run(ctx, argv);
    self->dir_.WriteFile("output", result.output);
  });
  auto [wait, done] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(20));
  const std::string port_file = peer->dir_.Path("port");
  // The file's presence is enough, since write_port renames it into place with the number already
  // written.
  auto up = base::PollUntil(
      wait, base::RealClock(), std::chrono::milliseconds(10),
      [&]() -> base::Result<bool> { return ::access(port_file.c_str(), R_OK) == 0; });
  done();
  if (!up) return base::Fail(base::Error("the python3 peer did not start"));
  auto port = base::ParseInt64(base::TrimSpace(peer->dir_.ReadFile("port")));
  if (!port) return base::Fail(base::Error("the python3 peer wrote no port"));
  peer->port_ = static_cast<int>(*port);
  return peer;
}

PythonPeer::~PythonPeer() {
  // Cancel before joining, or the join would wait for a server that runs on. The thread must also
  // end before dir_ goes, as it writes `output` there.
  if (stop_) stop_();
  if (thread_.joinable()) thread_.join();
}

}  // namespace pelmor::testing
