/*
 * Turns log calls into lines on a descriptor, and suppresses repeats of a recurring state. Logf
 * adds its prefix and passes the line to a shared sink; TimestampedSink stamps it and writes it
 * out under one mutex. ChangeLog sits in front of a Logf and remembers the last text of each key.
 */
#include "base/log.h"

#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace pelmor::base {

Logf::Logf(Sink sink) {
  // An empty std::function leaves sink_ null, which operator() tests before it formats. Write
  // relies on that test and dereferences sink_ unchecked.
  if (sink) sink_ = std::make_shared<const Sink>(std::move(sink));
}

Logf Logf::WithPrefix(std::string_view prefix) const {
  Logf prefixed = *this;
  prefixed.prefix_ += prefix;
  return prefixed;
}

void Logf::Write(std::string_view text) const {
  if (prefix_.empty()) {
    (*sink_)(text);
    return;
  }
  std::string line = prefix_;
  line += text;
  (*sink_)(line);
}

std::string TimestampedLine(Time when, std::string_view text) {
  const std::time_t seconds = static_cast<std::time_t>(when.UnixSeconds());
  std::tm local{};
#ifdef _WIN32
  localtime_s(&local, &seconds);
#else
  localtime_r(&seconds, &local);
#endif
  std::string line =
      fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} ", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  line += text;
  // back() is valid even for empty text, since the time stamp is already in the line.
  if (line.back() != '\n') line += '\n';
  return line;
}

Logf::Sink TimestampedSink(int fd, Clock& clock) {
  // Shared by every copy of the sink, so that lines from several threads never interleave.
  auto mutex = std::make_shared<std::mutex>();
  // The clock is held by reference and must outlive each copy of the sink; the descriptor is not
  // closed here.
  return [fd, &clock, mutex](std::string_view text) {
    const std::string line = TimestampedLine(clock.Now(), text);
    std::lock_guard lock(*mutex);
    std::string_view rest = line;
    while (!rest.empty()) {
      ssize_t n = ::write(fd, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // nowhere left to report a failing log
      // A write may take part of the line; the loop goes on with the remainder, still under the
      // lock.
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
  };
}

Logf StderrLogf() { return Logf(TimestampedSink(STDERR_FILENO, RealClock())); }

bool ChangeLog::SayText(std::string_view key, std::string text) {
  std::lock_guard lock(mutex_);
  auto it = last_.find(key);
  if (it != last_.end() && it->second == text) return false;
  // Logged under the lock, so that the order of the lines is the order of the changes.
  log_("{}", text);
  if (it == last_.end()) {
    last_.emplace(std::string(key), std::move(text));
  } else {
    it->second = std::move(text);
  }
  return true;
}

void ChangeLog::Forget(std::string_view key) {
  std::lock_guard lock(mutex_);
  if (auto it = last_.find(key); it != last_.end()) last_.erase(it);
}

}  // namespace pelmor::base
