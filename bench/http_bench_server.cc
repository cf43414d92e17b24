// Serves "ok" to every request, for comparing the HTTP server with nginx under wrk.
//   pelmor_http_bench_server <host:port> [threads]
// Prints the bound address, serves until SIGINT or SIGTERM.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "base/context.h"
#include "base/http/server.h"

int main(int argc, char** argv) {
  using namespace pelmor;
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s host:port [threads]\n", argv[0]);
    return 2;
  }
  // Block the stop signals in every thread; one thread waits for them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  http::ServerOptions options;
  options.threads = argc > 2 ? std::atoi(argv[2]) : 0;
  http::Server server(
      [](http::Request&) {
        http::Response response;
        response.header.Set("Content-Type", "text/plain");
        response.body = "ok";
        return response;
      },
      options);
  base::Result<std::string> address = server.ListenTCP(argv[1]);
  if (!address) {
    std::fprintf(stderr, "%s\n", address.error().message().c_str());
    return 1;
  }
  std::printf("%s\n", address->c_str());
  std::fflush(stdout);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::jthread waiter([&stop, cancel = cancel] {
    int signal = 0;
    sigwait(&stop, &signal);
    cancel();
  });
  base::Status status = server.Serve(ctx);
  if (!status) {
    std::fprintf(stderr, "%s\n", status.error().message().c_str());
    return 1;
  }
  return 0;
}
