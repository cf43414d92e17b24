/*
 * Connects a test to a control socket and trades lines with it. The constructor dials until it
 * succeeds or its bound passes, then puts a line reader over the connection; Next takes one line
 * from that reader, and Until calls Next repeatedly. A dial that never succeeds is not reported by
 * the constructor, so callers check valid() first.
 */
#include "testing/tray/tray_control.h"

#include <thread>

#include "base/context.h"

namespace pelmor::testing {

TrayControl::TrayControl(const std::string& sock, base::Duration bound) {
  // Dialled often, so that a client started with the program is there for its first picture.
  const auto end = std::chrono::steady_clock::now() + bound;
  do {
    base::Result<base::Connection> c = base::DialUnix(base::Context::Background(), sock);
    if (c) {
      conn_ = std::move(*c);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  } while (std::chrono::steady_clock::now() < end);
  lines_ = std::make_unique<base::LineReader>(conn_, 256, 1 << 16);
}

void TrayControl::Send(std::string_view line) {
  (void)conn_.WriteAll(base::Context::Background(), std::string(line) + "\n");
}

std::string TrayControl::Next(base::Duration bound) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), bound);
  base::Result<std::string> line = lines_->Next(ctx);
  cancel();
  // A failed read becomes an empty string, which Until takes as the end.
  return line ? *line : "";
}

bool TrayControl::Until(std::string_view text, std::vector<std::string>* seen,
                        base::Duration bound) {
  const base::SteadyTime end = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < end) {
    // Each read gets only the time left: 10 s into a 45 s bound, it may wait 35 s.
    std::string line = Next(end - std::chrono::steady_clock::now());
    if (line.empty()) return false;
    if (seen != nullptr) seen->push_back(line);
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

}  // namespace pelmor::testing
