// A python3 program run as a server for the length of a test. Its first argument is a path to
// which it writes its port once it listens (written aside and renamed, so that it appears whole;
// kPortFile does that); the test's own arguments follow.
#pragma once

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "testing/temp_dir.h"

namespace pelmor::testing {

// Python text defining write_port(port), for the scripts.
inline constexpr char kPortFile[] = R"(
import os as _os, sys as _sys
def write_port(port):
    with open(_sys.argv[1] + '.tmp', 'w') as f: f.write(str(port))
    _os.rename(_sys.argv[1] + '.tmp', _sys.argv[1])
)";

class PythonPeer {
 public:
  // False without /usr/bin/python3: skip with PELMOR_SKIP_WITHOUT_PEER.
  static bool Available();
  // Starts `script` and waits (up to 20 s) for its port.
  static base::Result<std::unique_ptr<PythonPeer>> Start(std::string script,
                                                         std::vector<std::string> args = {});
  // Kills the program.
  ~PythonPeer();
  PythonPeer(const PythonPeer&) = delete;
  PythonPeer& operator=(const PythonPeer&) = delete;

  int port() const { return port_; }
  // What the program wrote on its standard error and output so far (once it has ended: all).
  const TempDir& dir() const { return dir_; }

 private:
  PythonPeer() = default;
  TempDir dir_;
  int port_ = 0;
  base::CancelFunc stop_;
  std::jthread thread_;
};

}  // namespace pelmor::testing
