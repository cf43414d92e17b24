/*
 * Answers commands from a script without starting a process. The three Expect methods append an
 * entry with its matcher and return a reference, on which chained setters shape the answer. Run
 * records the call and picks an entry under the mutex, then builds the reply with the mutex
 * released. Verify later compares the use counts with the requested ones and adds the unmatched
 * calls. The setters and Answer take no lock, so an entry must be set up before a run can match
 * it.
 */
#include "testing/scripted_runner.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

namespace pelmor::testing {

namespace {

std::string Describe(const std::vector<std::string>& argv) {
  return fmt::format("{}", fmt::join(argv, " "));
}

}  // namespace

ScriptedRunner::Expectation& ScriptedRunner::Expectation::Output(std::string output) {
  output_ = std::move(output);
  return *this;
}

ScriptedRunner::Expectation& ScriptedRunner::Expectation::Stderr(std::string output) {
  stderr_ = std::move(output);
  return *this;
}

ScriptedRunner::Expectation& ScriptedRunner::Expectation::ExitCode(int code) {
  exit_ = base::ExitInfo::Exited(code);
  return *this;
}

ScriptedRunner::Expectation& ScriptedRunner::Expectation::Signal(int signal) {
  // Shares exit_ with ExitCode, so whichever of the two is called last decides how the command
  // ends.
  exit_ = base::ExitInfo::Signaled(signal);
  return *this;
}

ScriptedRunner::Expectation& ScriptedRunner::Expectation::Error(base::Error error) {
  error_ = std::move(error);
  return *this;
}

ScriptedRunner::Expectation& ScriptedRunner::Expectation::Reply(
    std::function<base::RunResult(const RecordedCall&)> reply) {
  reply_ = std::move(reply);
  return *this;
}

ScriptedRunner::Expectation& ScriptedRunner::Expectation::Times(int times) {
  times_ = times;
  return *this;
}

base::RunResult ScriptedRunner::Expectation::Answer(const RecordedCall& call) const {
  // A reply comes before everything else: an output, exit or error set on the same expectation is
  // then ignored.
  if (reply_) return reply_(call);
  base::RunResult result;
  if (error_) {
    result.status = base::Fail(*error_);
    return result;
  }
  result.output = output_;
  if (call.options.output == base::OutputMode::kSeparate) {
    result.error_output = stderr_;
  } else {
    result.output += stderr_;
  }
  result.exit = exit_;
  // The output filled in above stays in the result beside the failed status, so a caller can still
  // quote it.
  if (!exit_.Success()) result.status = base::Fail(base::ExitStatusError(exit_));
  return result;
}

ScriptedRunner::Expectation& ScriptedRunner::Add(std::string description, Matcher matches) {
  std::lock_guard lock(mutex_);
  Expectation& expectation = expectations_.emplace_back();
  expectation.description_ = std::move(description);
  expectation.matches_ = std::move(matches);
  return expectation;
}

ScriptedRunner::Expectation& ScriptedRunner::Expect(std::vector<std::string> argv) {
  // Built before argv is moved into the matcher, which would leave nothing to describe.
  std::string description = Describe(argv);
  return Add(
      std::move(description),
      [argv = std::move(argv)](const std::vector<std::string>& call) { return call == argv; });
}

ScriptedRunner::Expectation& ScriptedRunner::ExpectPrefix(std::vector<std::string> prefix) {
  std::string description = Describe(prefix) + " ...";
  return Add(std::move(description), [prefix =
                                          std::move(prefix)](const std::vector<std::string>& call) {
    // The size check comes first because std::equal would read past the end of a call shorter than
    // the prefix. An empty prefix matches every call.
    return call.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), call.begin());
  });
}

ScriptedRunner::Expectation& ScriptedRunner::ExpectMatching(std::string description,
                                                            Matcher matches) {
  return Add(std::move(description), std::move(matches));
}

base::RunResult ScriptedRunner::Run(const base::Context& ctx, std::vector<std::string> argv,
                                    base::RunOptions options) {
  RecordedCall call{std::move(argv), std::move(options)};
  const Expectation* chosen = nullptr;
  {
    std::lock_guard lock(mutex_);
    // Recorded before the context check, so a call under an ended context shows in Calls() but
    // uses up no expectation and is not counted as unexpected.
    calls_.push_back(call);
    if (auto done = ctx.Err(); !done) {
      base::RunResult result;
      result.status = base::Fail(done.error());
      return result;
    }
    for (Expectation& expectation : expectations_) {
      // With times_ 2, the entry is open while used_ is 0 or 1; at 2 the search moves on to later
      // entries. Adding the same command twice thus scripts two answers in a row.
      bool left = expectation.times_ == 0 || expectation.used_ < expectation.times_;
      // The matcher runs with the mutex held, and the mutex is not recursive, so a matcher must
      // not call back into the runner.
      if (left && expectation.matches_(call.argv)) {
        ++expectation.used_;
        // Still valid after the lock is released: entries are never removed, and appending to a
        // deque does not move them.
        chosen = &expectation;
        break;
      }
    }
    if (chosen == nullptr) unexpected_.push_back(call.argv);
  }
  if (chosen == nullptr) {
    base::RunResult result;
    result.status =
        base::Fail(base::Errorf("scripted runner: unexpected command: {}", Describe(call.argv)));
    return result;
  }
  // Outside the lock: a Reply may call back into the runner.
  return chosen->Answer(call);
}

std::vector<RecordedCall> ScriptedRunner::Calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::vector<std::vector<std::string>> ScriptedRunner::Commands() const {
  std::lock_guard lock(mutex_);
  std::vector<std::vector<std::string>> commands;
  for (const RecordedCall& call : calls_) commands.push_back(call.argv);
  return commands;
}

std::vector<std::vector<std::string>> ScriptedRunner::Unexpected() const {
  std::lock_guard lock(mutex_);
  return unexpected_;
}

base::Status ScriptedRunner::Verify() const {
  std::lock_guard lock(mutex_);
  std::vector<base::Error> problems;
  for (const auto& argv : unexpected_) {
    problems.push_back(base::Errorf("unexpected command: {}", Describe(argv)));
  }
  for (const Expectation& expectation : expectations_) {
    // An entry with Times(0) cannot be missing, even if it was never used.
    if (expectation.times_ != 0 && expectation.used_ < expectation.times_) {
      problems.push_back(base::Errorf("expected command not run: {} ({} of {} calls)",
                                      expectation.description_, expectation.used_,
                                      expectation.times_));
    }
  }
  return base::Join(problems);
}

}  // namespace pelmor::testing
