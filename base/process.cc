/*
 * Holds the parts of running a command that need no system calls of their own: the checks before a
 * start, the capped collecting of output, and the texts of exits and failures. RunChecked shows
 * the whole path: Run produces a RunResult, CheckedOutput turns it into the output or an error,
 * and CommandError builds that error through ErrorWithOutput. Each layer of text wraps the error
 * beneath it, so callers can still ask what the cause was.
 */
#include "base/process.h"

#include <cerrno>
#include <iterator>

#include "base/process_internal.h"
#include "base/quote.h"
#include "base/strings.h"

namespace pelmor::base {
namespace {

// Go's names of the Linux signals (syscall.Signal.String); others print as "signal N".
constexpr std::string_view kSignalNames[] = {
    "",
    "hangup",
    "interrupt",
    "quit",
    "illegal instruction",
    "trace/breakpoint trap",
    "aborted",
    "bus error",
    "floating point exception",
    "killed",
    "user defined signal 1",
    "segmentation fault",
    "user defined signal 2",
    "broken pipe",
    "alarm clock",
    "terminated",
    "stack fault",
    "child exited",
    "continued",
    "stopped (signal)",
    "stopped",
    "stopped (tty input)",
    "stopped (tty output)",
    "urgent I/O condition",
    "CPU time limit exceeded",
    "file size limit exceeded",
    "virtual timer expired",
    "profiling timer expired",
    "window changed",
    "I/O possible",
    "power failure",
    "bad system call",
};

// The number is the index into the table: 9 gives "killed", while 34 lies past the end and gives
// "signal 34". Zero is kept out because its entry is empty.
std::string SignalName(int signal) {
  if (signal > 0 && static_cast<size_t>(signal) < std::size(kSignalNames)) {
    return std::string(kSignalNames[signal]);
  }
  return fmt::format("signal {}", signal);
}

}  // namespace

namespace internal {

// Go's *exec.Error: `exec: "name": cause`.
Result<std::string> StartablePath(const Context& ctx, const std::vector<std::string>& argv,
                                  const RunOptions& options) {
  if (argv.empty() || argv[0].empty()) return Fail(Error("exec: no command"));
  Result<std::string> path = ProgramPath(argv[0]);
  if (!path) return path;
  // Asked after the lookup, so a program that can't be found is reported even when the context has
  // ended too.
  if (Status done = ctx.Err(); !done) return Fail(done.error());
  // The system takes arguments as NUL-terminated strings, so one with a NUL inside would reach the
  // child cut short.
  for (const std::string& arg : argv) {
    if (arg.find('\0') != std::string::npos) {
      return Fail(Error::FromErrno(EINVAL, "fork/exec", *path));
    }
  }
  if (!options.dir.empty()) {
    if (Status dir = CheckWorkingDir(options.dir); !dir) return Fail(dir.error());
  }
  return path;
}

Error ExecError(std::string_view name, const Error& cause) {
  return Error::Wrapping(fmt::format("exec: {}: {}", Quote(name), cause.message()), {cause});
}

// With a cap of 10 and 8 bytes held, 5 more bytes keep 2 and set `truncated`; 2 more would fit
// exactly and leave it alone. The flag is only ever set here, so several sinks can share one.
void Sink::Append(const char* bytes, size_t n) {
  size_t keep = n;
  if (cap != 0) {
    // The sizes are unsigned: without the comparison, data already longer than the cap would give
    // a huge room.
    size_t room = data->size() < cap ? cap - data->size() : 0;
    if (keep > room) {
      keep = room;
      *truncated = true;
    }
  }
  data->append(bytes, keep);
}

}  // namespace internal

std::string ExitInfo::String() const {
  // The signal goes first, since a signalled exit has the placeholder code -1.
  std::string text =
      signal != 0 ? "signal: " + SignalName(signal) : fmt::format("exit status {}", code);
  if (core_dumped) text += " (core dumped)";
  return text;
}

Error ExitStatusError(const ExitInfo& info) {
  return Error::Wrapping(info.String(), {Error(kErrExit)});
}

Error ErrorWithOutput(std::string_view what, const Error& error, std::string_view output,
                      BlankOutput blank) {
  std::string message(what);
  message += ": ";
  message += error.message();
  // With kKeep a blank output still adds its separator, so the message ends in ": ".
  if (std::string_view trimmed = TrimSpace(output);
      !trimmed.empty() || blank == BlankOutput::kKeep) {
    message += ": ";
    message += trimmed;
  }
  return Error::Wrapping(std::move(message), {error});
}

Error CommandError(const std::vector<std::string>& argv, const Error& error,
                   std::string_view output) {
  // Go's "%s %s": the program, a space, and the arguments, even when there are none.
  std::string command = argv.empty() ? std::string() : argv[0];
  command += ' ';
  for (size_t i = 1; i < argv.size(); ++i) {
    // The space before the first argument is already there. A lone "true" therefore reads "true :
    // exit status 1".
    if (i > 1) command += ' ';
    command += argv[i];
  }
  return ErrorWithOutput(command, error, output);
}

Result<std::string> CheckedOutput(const std::vector<std::string>& argv, const RunResult& result) {
  if (result.ok()) return result.output;
  // Combined runs leave `error_output` empty and so use `output`; a separate run that wrote
  // nothing to standard error falls back to its standard output.
  const std::string& explanation =
      result.error_output.empty() ? result.output : result.error_output;
  return Fail(CommandError(argv, result.status.error(), explanation));
}

Result<std::string> RunChecked(const Context& ctx, std::vector<std::string> argv,
                               RunOptions options) {
  // `argv` is copied, not moved, because the error text below still needs it.
  RunResult result = Run(ctx, argv, std::move(options));
  return CheckedOutput(argv, result);
}

}  // namespace pelmor::base
