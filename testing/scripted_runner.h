// A CommandRunner for tests: expected commands answered from a script, every call recorded.
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/runner.h"

namespace pelmor::testing {

// One call the runner received.
struct RecordedCall {
  std::vector<std::string> argv;
  base::RunOptions options;  // env, env_mode, dir, input as the caller passed them
};

class ScriptedRunner : public base::CommandRunner {
 public:
  using Matcher = std::function<bool(const std::vector<std::string>& argv)>;

  // The answer to the calls that one expectation matches. By default it answers once, with
  // exit status 0 and no output.
  class Expectation {
   public:
    // Combined output (or standard output when the caller asks for separate streams).
    Expectation& Output(std::string output);
    // Standard error; appended to Output for a caller that asked for combined output.
    Expectation& Stderr(std::string output);
    // Ends with this exit status: "exit status N" wrapping base::kErrExit when not 0.
    Expectation& ExitCode(int code);
    // Ends by this signal: "signal: killed" for SIGKILL.
    Expectation& Signal(int signal);
    // Fails to start with this error (no exit status).
    Expectation& Error(base::Error error);
    // Answers with whatever `reply` returns, for answers that depend on the call.
    Expectation& Reply(std::function<base::RunResult(const RecordedCall&)> reply);
    // Answers `times` calls; 0 stands for any number.
    Expectation& Times(int times);

   private:
    friend class ScriptedRunner;
    base::RunResult Answer(const RecordedCall& call) const;

    std::string description_;
    Matcher matches_;
    std::string output_;
    std::string stderr_;
    base::ExitInfo exit_ = base::ExitInfo::Exited(0);
    std::optional<base::Error> error_;
    std::function<base::RunResult(const RecordedCall&)> reply_;
    int times_ = 1;
    int used_ = 0;
  };

  // A call with exactly this argument vector.
  Expectation& Expect(std::vector<std::string> argv);
  // A call whose argument vector starts with `prefix`.
  Expectation& ExpectPrefix(std::vector<std::string> prefix);
  // A call that `matches` accepts; `description` names it in failures.
  Expectation& ExpectMatching(std::string description, Matcher matches);

  // Answers from the first expectation, in the order they were added, that matches and has
  // answers left. A call that none matches fails with an error naming its argv and is kept in
  // Unexpected(). A context that has ended fails the call with its error, as base::Run does.
  base::RunResult Run(const base::Context& ctx, std::vector<std::string> argv,
                      base::RunOptions options = {}) override;

  std::vector<RecordedCall> Calls() const;
  // The argument vectors of Calls(), in order.
  std::vector<std::vector<std::string>> Commands() const;
  std::vector<std::vector<std::string>> Unexpected() const;
  // Success when no call was unexpected and every expectation with a count got all its calls;
  // otherwise an error listing each problem on a line.
  base::Status Verify() const;

 private:
  Expectation& Add(std::string description, Matcher matches);

  mutable std::mutex mutex_;
  std::deque<Expectation> expectations_;  // a deque keeps returned references valid
  std::vector<RecordedCall> calls_;
  std::vector<std::vector<std::string>> unexpected_;
};

}  // namespace pelmor::testing
