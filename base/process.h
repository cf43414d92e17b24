// Running external commands: an argument vector in, output and Go's exit texts out.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace pelmor::base {

// Wrapped by every error of a command that ran and did not succeed ("exit status 3",
// "signal: killed"); an error without it means the command could not start.
inline constexpr Sentinel kErrExit{"exit"};
// Go's exec.ErrNotFound and exec.ErrDot, wrapped by LookPath's errors.
inline constexpr Sentinel kErrNotFound{"executable file not found in $PATH"};
inline constexpr Sentinel kErrDot{"cannot run executable found relative to current directory"};

// How a command ended, as Go's os.ProcessState.
struct ExitInfo {
  int code = -1;   // the exit code; -1 when a signal ended it or it never ran (Go's ExitCode)
  int signal = 0;  // the signal that ended it, or 0
  bool core_dumped = false;

  static ExitInfo Exited(int code) { return ExitInfo{code, 0, false}; }
  static ExitInfo Signaled(int signal, bool core_dumped = false) {
    return ExitInfo{-1, signal, core_dumped};
  }
  bool Success() const { return code == 0; }
  // "exit status 3", "signal: killed", "signal: segmentation fault (core dumped)".
  std::string String() const;
};

// The error of a failed exit: the text of info.String(), wrapping kErrExit.
Error ExitStatusError(const ExitInfo& info);

enum class OutputMode {
  kCombined,  // standard output and error through one pipe, in the order written
  kSeparate,  // standard output in RunResult::output, standard error in RunResult::error_output
};

enum class EnvMode {
  kInherit,  // this process's environment with RunOptions::env added over it
  kReplace,  // RunOptions::env only
};

struct RunOptions {
  OutputMode output = OutputMode::kCombined;
  EnvMode env_mode = EnvMode::kInherit;
  // KEY, VALUE pairs; a later pair overrides an earlier one and the inherited value.
  std::vector<std::pair<std::string, std::string>> env;
  // The child's working folder; empty keeps ours.
  std::string dir;
  // Written to the child's standard input, which is then closed; empty gives it /dev/null.
  std::string input;
  // A descriptor of ours that becomes the child's standard input instead (a terminal the child
  // works on); it stays open here. Takes the place of `input`.
  int stdin_fd = -1;
  // Bytes kept of each output stream; 0 keeps everything. Past the cap the output is still read
  // (so the child never blocks on a full pipe) and dropped, and RunResult::truncated is set.
  size_t output_cap = 0;
  // Windows only: the child's whole command line as given, in place of argv quoted (as Go's
  // SysProcAttr.CmdLine), for a program that reads its words by rules of its own; argv[0] still
  // names the program to start.
  std::string windows_command_line;
};

struct RunResult {
  std::string output;        // combined output, or standard output with OutputMode::kSeparate
  std::string error_output;  // standard error with OutputMode::kSeparate
  bool truncated = false;    // output past RunOptions::output_cap was dropped
  ExitInfo exit;             // code -1 when the command never started
  // Success for exit status 0. Otherwise either a start failure (no such program, bad folder,
  // a context that had already ended: then it is the context's error) or ExitStatusError, which
  // also wraps the context's error (Is(kErrCanceled) / Is(kErrDeadlineExceeded)) when the end of
  // the context killed the command.
  Status status;

  bool ok() const { return status.has_value(); }
};

// Go's exec.LookPath: a name with a slash is checked as it stands; a bare name is searched in
// $PATH, where an empty entry means "." and a hit in a relative folder is refused with kErrDot.
// Errors read as Go's: `exec: "name": executable file not found in $PATH`.
Result<std::string> LookPath(std::string_view file);

// Runs argv[0] (looked up in $PATH when it has no slash) with the arguments argv[1:], in a
// process group of its own, and waits for it and for the end of its output. When ctx ends first
// the whole process group is killed with SIGKILL and reaped. Output from processes that outlive
// the command and keep its pipes open is waited for until ctx ends, as with Go's exec.Cmd.
RunResult Run(const Context& ctx, std::vector<std::string> argv, RunOptions options = {});

// Whether ErrorWithOutput leaves out the output's part when the trimmed output is empty.
enum class BlankOutput { kOmit, kKeep };

// "<what>: <error>: <output>" with the output trimmed, wrapping error; with kOmit, without
// ": <output>" when that is empty.
Error ErrorWithOutput(std::string_view what, const Error& error, std::string_view output,
                      BlankOutput blank = BlankOutput::kOmit);

// The failure text of a command: "<program> <arguments joined by spaces>: <error>: <output>"
// with the output trimmed, or without ": <output>" when that is empty; wraps error.
Error CommandError(const std::vector<std::string>& argv, const Error& error,
                   std::string_view output);

// The output of a successful run, or CommandError with the output that explains the failure:
// the combined output, or standard error with OutputMode::kSeparate (success then gives
// standard output).
Result<std::string> CheckedOutput(const std::vector<std::string>& argv, const RunResult& result);

// Run and CheckedOutput in one.
Result<std::string> RunChecked(const Context& ctx, std::vector<std::string> argv,
                               RunOptions options = {});

}  // namespace pelmor::base
