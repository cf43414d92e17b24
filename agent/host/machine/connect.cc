/*
 * Opens the guest's control channel and greets it, repeating the greeting on the same connection
 * while the guest seems to be still starting. reconnect puts a retry loop around that, with a
 * fresh dial for each attempt, and logs every outcome.
 */
#include "agent/host/machine/connect.h"

#include <chrono>

#include "agent/guestfirmware/conn.h"

namespace pelmor::host {

using namespace std::chrono_literals;

namespace {

// The context's error once a sleep on it was cut short; never a success.
base::Error Ended(const base::Context& ctx) {
  // The context may report no error although the sleep was cut short, so a cancellation stands in
  // and the caller still gets an error.
  if (base::Status err = ctx.Err(); !err) return err.error();
  return base::Error(base::kErrCanceled);
}

// A guest still starting lets a greeting run out of time; one that went away or refused the
// greeting will not answer the next one either.
bool GreetAgain(const base::Error& err, const base::Context& ctx, base::SteadyTime window_end,
                base::Clock& clock) {
  // An error can match both kinds, so a time-out that also marks the channel as down is ruled out.
  // The check on `ctx` covers the caller's own deadline, which looks just like a greeting that ran
  // out of time.
  return err.Is(base::kErrDeadlineExceeded) && !err.Is(guestfirmware::kErrChannelDown) &&
         clock.SteadyNow() < window_end && !ctx.Done();
}

}  // namespace

base::Result<std::unique_ptr<guestagent::Client>> connectAndHandshake(const base::Context& ctx,
                                                                      const std::string& path,
                                                                      const ChannelWaits& waits) {
  base::Clock& clock = *waits.clock;
  base::Result<std::unique_ptr<guestagent::Client>> client =
      guestagent::Client::Dial(ctx, path, clock);
  if (!client) return base::Fail(client.error());
  // The window starts after the dial and is tested only after a failed greeting. One begun just
  // before the end still gets its full time, so the greetings can last nearly 35 s.
  const base::SteadyTime window_end = clock.SteadyNow() + kGreetWindow;
  for (;;) {
    auto [greeting, cancel] = waits.timeout(ctx, kGreetTimeout);
    base::Result<guestagent::Hello> hello = (*client)->Handshake(greeting);
    // Releases the time-out in each round, before the result decides whether to go on.
    cancel();
    if (hello) return client;
    if (!GreetAgain(hello.error(), ctx, window_end, clock)) {
      (*client)->Close();
      return base::Fail(hello.error());
    }
  }
}

base::Result<std::unique_ptr<guestagent::Client>> reconnect(const base::Context& ctx,
                                                            const std::string& path,
                                                            const base::Logf& log,
                                                            const ChannelWaits& waits) {
  base::Duration wait = 1s;
  for (int attempt = 1;; ++attempt) {
    if (!waits.clock->Sleep(ctx, wait)) return base::Fail(Ended(ctx));
    base::Result<std::unique_ptr<guestagent::Client>> client =
        connectAndHandshake(ctx, path, waits);
    if (client) {
      log("control channel reconnected (attempt {})", attempt);
      return client;
    }
    log("reconnect attempt {} failed: {}", attempt, client.error());
    if (wait < 15s) wait *= 2;
  }
}

}  // namespace pelmor::host
