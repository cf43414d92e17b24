// The guest's systemd generator for the apps' quadlet files. systemd runs it at boot and at every
// daemon-reload as `pelmor-quadlet-generator NORMAL EARLY LATE`; the services go into NORMAL.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "agent/quadlet/generator.h"
#include "base/log.h"
#include "base/unique_fd.h"

namespace {

using namespace pelmor;

// Under systemd there is no journal yet at boot: lines go to the kernel's log, as generators'
// do. Run by hand, to standard error.
base::Logf generatorLog() {
  const char* scope = std::getenv("SYSTEMD_SCOPE");
  if (scope == nullptr) {
    return base::Logf([](std::string_view line) {
      std::string text = "pelmor-quadlet-generator: " + std::string(line) + "\n";
      (void)!::write(STDERR_FILENO, text.data(), text.size());
    });
  }
  auto kmsg = std::make_shared<base::UniqueFd>(::open("/dev/kmsg", O_WRONLY | O_CLOEXEC));
  return base::Logf([kmsg](std::string_view line) {
    // <4> is the kernel log's warning level: every line here is a file left out.
    std::string text = "<4>pelmor-quadlet-generator: " + std::string(line) + "\n";
    const int fd = kmsg->get() >= 0 ? kmsg->get() : STDERR_FILENO;
    (void)!::write(fd, text.data(), text.size());
  });
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 4) {
    std::fprintf(stderr, "usage: %s NORMAL-FOLDER [EARLY-FOLDER LATE-FOLDER]\n", argv[0]);
    return 2;
  }
  const base::Logf log = generatorLog();
  if (auto done = quadlet::GenerateFolder(std::string(quadlet::kQuadletFolder), argv[1], log);
      !done) {
    log("{}", done.error().message());
    return 1;
  }
  return 0;
}
