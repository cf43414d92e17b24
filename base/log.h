// Logging as the components receive it: a small value that formats a line and hands it to a sink.
#pragma once

#include <fmt/format.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "base/clock.h"
#include "base/time.h"

namespace pelmor::base {

// Handed to a component, which calls it as log("backup: started {}", name); the format is checked
// at compile time. Copies share the sink. A default-made Logf discards everything.
class Logf {
 public:
  // Receives one formatted line, prefixes included, without a trailing newline.
  using Sink = std::function<void(std::string_view line)>;

  Logf() = default;
  explicit Logf(Sink sink);
  static Logf Discard() { return Logf(); }

  template <typename... Args>
  void operator()(fmt::format_string<Args...> format, Args&&... args) const {
    if (sink_) Write(fmt::format(format, std::forward<Args>(args)...));
  }

  // A Logf to the same sink whose lines start with `prefix` (an area, "network: "), after any
  // prefix this one already has.
  Logf WithPrefix(std::string_view prefix) const;

 private:
  void Write(std::string_view text) const;

  std::shared_ptr<const Sink> sink_;
  std::string prefix_;
};

// "2006/01/02 15:04:05 text\n" in local time: the line form of Go's log package with LstdFlags.
// The newline is added only when the text lacks one.
std::string TimestampedLine(Time when, std::string_view text);

// A sink writing TimestampedLine to `fd` at the time `clock` tells, one write per line.
Logf::Sink TimestampedSink(int fd, Clock& clock);

// The host agent's log: timestamped lines on standard error.
Logf StderrLogf();

// "Say it when it changes": logs a recurring state only when its text differs from the last one
// logged, once per key or for a single slot. The first text always logs. Thread-safe.
class ChangeLog {
 public:
  explicit ChangeLog(Logf log) : log_(std::move(log)) {}

  // The single slot (which is also the key ""); true when the line was logged.
  template <typename... Args>
  bool Say(fmt::format_string<Args...> format, Args&&... args) {
    return SayText({}, fmt::format(format, std::forward<Args>(args)...));
  }

  // The slot of `key`; true when the line was logged.
  template <typename... Args>
  bool SayFor(std::string_view key, fmt::format_string<Args...> format, Args&&... args) {
    return SayText(key, fmt::format(format, std::forward<Args>(args)...));
  }

  // Forgets the slot's last text, so that the next one logs even when it is the same.
  void Forget(std::string_view key = {});

 private:
  bool SayText(std::string_view key, std::string text);

  Logf log_;
  std::mutex mutex_;
  std::map<std::string, std::string, std::less<>> last_;
};

}  // namespace pelmor::base
