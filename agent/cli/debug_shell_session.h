// What the debug shell needs of the system while it is connected: the signals it catches
// (interrupt, terminate and hang-up; on Windows the console's Ctrl-C, Ctrl-Break and close), the
// relay of standard input, and the wait for the first way out.
#pragma once

#include <memory>
#include <string_view>

#include "base/connection.h"
#include "base/context.h"

namespace pelmor::cli::internal {

class shellSession {
 public:
  // Catches the signals from now on, so that they end the shell instead of the process.
  shellSession();
  // Releases them.
  ~shellSession();
  shellSession(const shellSession&) = delete;
  shellSession& operator=(const shellSession&) = delete;

  // Copies standard input (`input_fd`) to `conn` until the escape byte (the bytes before it are
  // sent), the end of input, a failed write, or StopInput.
  void RelayInput(const base::Context& ctx, int input_fd, base::Connection& conn);
  void StopInput();
  // One of the relays has ended.
  void Ended();
  // Waits for the first way out: the context, a caught signal, or Ended.
  void WaitToLeave(const base::Context& ctx);

 private:
  struct state;
  std::unique_ptr<state> state_;
};

// Sends a chunk of standard input up to the escape byte; false when the relay stops (the escape
// byte was in it, or the write failed).
bool relayChunk(const base::Context& ctx, std::string_view chunk, base::Connection& conn);

}  // namespace pelmor::cli::internal
