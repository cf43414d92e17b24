/*
 * Gathers stream output in a string that other threads can read or wait on. With no put area set,
 * characters arrive through overflow or xsputn and are appended under mu_ before waiters wake.
 */
#include "testing/watched_buf.h"

namespace pelmor::testing {

std::string WatchedBuf::Text() {
  std::lock_guard lock(mu_);
  return text_;
}

bool WatchedBuf::WaitFor(const std::string& want, base::Duration within) {
  std::unique_lock lock(mu_);
  // Searches the whole text each time, so a match may span several writes.
  return changed_.wait_for(lock, within, [&] { return text_.find(want) != std::string::npos; });
}

WatchedBuf::int_type WatchedBuf::overflow(int_type c) {
  if (c != traits_type::eof()) {
    char ch = static_cast<char>(c);
    xsputn(&ch, 1);
  }
  return traits_type::not_eof(c);
}

std::streamsize WatchedBuf::xsputn(const char* s, std::streamsize n) {
  {
    std::lock_guard lock(mu_);
    text_.append(s, static_cast<size_t>(n));
  }
  changed_.notify_all();
  return n;
}

}  // namespace pelmor::testing
