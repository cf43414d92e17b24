// Command-line flags with Go's flag grammar, texts, usage layout and exit codes, so that our
// programs' command lines and usage messages read exactly as Go's flag package prints them.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace pelmor::base {

// What Parse returns (with ContinueOnError) for -h or -help when no such flag is defined.
inline constexpr Sentinel kErrHelp{"flag: help requested"};

// A flag's value, as Go's flag.Value. The kinds below cover our programs; Var takes others.
class FlagValue {
 public:
  virtual ~FlagValue() = default;
  // The current value as text.
  virtual std::string String() const = 0;
  virtual Status Set(std::string_view text) = 0;
  // A bool flag stands alone on the command line (-v, -v=false, never "-v false").
  virtual bool IsBoolFlag() const { return false; }
  // The word PrintDefaults shows after the name when the usage back-quotes none.
  virtual std::string_view TypeName() const { return "value"; }
  // String() of the kind's zero value: a default that equals it is not printed.
  virtual std::string ZeroString() const { return ""; }
  // Whether PrintDefaults quotes the default (Go does so only for strings).
  virtual bool QuotesDefault() const { return false; }
};

struct Flag {
  std::string name;       // as it appears on the command line, without dashes
  std::string usage;      // help message
  std::string def_value;  // the default as text, for the usage message
  std::unique_ptr<FlagValue> value;
};

enum class ErrorHandling {
  kContinueOnError,  // Parse returns the error.
  kExitOnError,      // Parse exits: 0 for -h/-help, 2 for any other error.
};

// A set of flags, as Go's flag.FlagSet. Not thread-safe; the bound variables must outlive it.
class FlagSet {
 public:
  FlagSet(std::string name, ErrorHandling error_handling);
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;
  ~FlagSet();

  const std::string& Name() const { return name_; }
  // Where usage and error messages go; std::cerr until set.
  std::ostream& Output() const;
  void SetOutput(std::ostream* output);
  // Replaces the usage printer called on a parse error and for -h (nullptr restores Go's:
  // "Usage of NAME:" and PrintDefaults).
  void SetUsage(std::function<void()> usage);
  // The function ExitOnError calls (std::exit until set), for tests. If it returns, Parse
  // returns the error as with ContinueOnError.
  void SetExit(std::function<void(int code)> exit);

  // Defining a flag binds it to *p, which takes the default at once. A name that begins with
  // "-", contains "=" or is defined twice is a programming error: the message goes to Output()
  // and the program aborts, as Go panics.
  void BoolVar(bool* p, std::string name, bool value, std::string usage);
  void StringVar(std::string* p, std::string name, std::string value, std::string usage);
  void IntVar(std::int64_t* p, std::string name, std::int64_t value, std::string usage);
  void Uint64Var(std::uint64_t* p, std::string name, std::uint64_t value, std::string usage);
  void DurationVar(Duration* p, std::string name, Duration value, std::string usage);
  // A flag that calls fn with each value given; fn's error becomes the parse error.
  void Func(std::string name, std::string usage, std::function<Status(std::string_view)> fn);
  void Var(std::unique_ptr<FlagValue> value, std::string name, std::string usage);

  // Parses flags from arguments (without the program name). Stops at the first non-flag
  // argument, at a lone "-", or after "--".
  Status Parse(std::vector<std::string> arguments);
  bool Parsed() const { return parsed_; }

  // The arguments left after the flags.
  const std::vector<std::string>& Args() const { return args_; }
  int NArg() const { return static_cast<int>(args_.size()); }
  // The i-th remaining argument, or "" when there is none.
  std::string Arg(int i) const;
  // How many flags have been set.
  int NFlag() const { return static_cast<int>(actual_.size()); }

  // The flag named name, or nullptr.
  const Flag* Lookup(std::string_view name) const;
  // Sets a flag as the command line would, counting it as set.
  Status Set(std::string_view name, std::string_view value);
  // Every flag that has been set, or every defined flag, in name order.
  void Visit(const std::function<void(const Flag&)>& fn) const;
  void VisitAll(const std::function<void(const Flag&)>& fn) const;

  // The defaults of every flag, one entry each, as Go's PrintDefaults lays them out.
  void PrintDefaults() const;

 private:
  // One argument (or two, for "-name value"); false when flags end or on error.
  Result<bool> ParseOne();
  Error Failf(std::string message);
  void Usage() const;
  void DefaultUsage() const;

  std::string name_;
  ErrorHandling error_handling_;
  std::ostream* output_;
  std::function<void()> usage_;
  std::function<void(int)> exit_;
  bool parsed_ = false;
  std::map<std::string, Flag, std::less<>> formal_;
  std::map<std::string, const Flag*, std::less<>> actual_;
  std::vector<std::string> args_;
};

// The back-quoted name in a flag's usage and the usage without the quotes; without one, the
// value's type word ("" for a bool). Go's flag.UnquoteUsage.
struct UnquotedUsage {
  std::string name;
  std::string usage;
};
UnquotedUsage UnquoteUsage(const Flag& flag);

}  // namespace pelmor::base
