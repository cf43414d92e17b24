// A helper program for the host agent's tests: each use stands for one more agent process, which
// a test starts through base::Run instead of continuing itself after fork (its threads, the
// deadline timer's among them, do not survive a fork).
//
//   pelmor_host_test_helper mint-identity DATA_DIR GATE READY
//     Opens GATE, creates READY, waits for a shared lock on GATE (the test holds it exclusively
//     until every helper is ready, so that all mint at once), then mints this machine's identity
//     in DATA_DIR and prints "<node> <flock id> <flock name>".

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <string_view>

#include "agent/host/core/config.h"
#include "agent/host/core/environment.h"
#include "agent/host/core/identity.h"
#include "base/unique_fd.h"

namespace {

using namespace pelmor;

int mintIdentity(const char* data_dir, const char* gate_path, const char* ready_path) {
  base::UniqueFd gate(::open(gate_path, O_RDONLY | O_CLOEXEC));
  base::UniqueFd ready(::open(ready_path, O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  if (!gate.valid() || !ready.valid()) {
    fmt::print(stderr, "open the gate: {}\n", base::Error::FromErrno(errno).message());
    return 1;
  }
  while (::flock(gate.get(), LOCK_SH) != 0) {
    if (errno != EINTR) {
      fmt::print(stderr, "wait at the gate: {}\n", base::Error::FromErrno(errno).message());
      return 1;
    }
  }
  host::MapEnvironment env;
  host::Config config = host::ConfigFromEnv(env, host::DataFolder::Linux(data_dir));
  base::Result<host::Config> minted = host::mintIdentity(config, env, base::Logf());
  if (!minted) {
    fmt::print("error {}", minted.error().message());
    return 0;
  }
  fmt::print("{} {} {}", minted->node, minted->flock_id, minted->flock_name);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string_view(argv[1]) == "mint-identity") {
    return mintIdentity(argv[2], argv[3], argv[4]);
  }
  fmt::print(stderr, "usage: {} mint-identity DATA_DIR GATE READY\n", argv[0]);
  return 2;
}
