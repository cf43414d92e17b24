/*
 * Parses command-line arguments into the caller's variables, by the rules of Go's flag package.
 * The typed methods store the default through the caller's pointer, wrap the pointer in a
 * FlagValue and register it through Var in formal_. Parse moves the arguments into args_ and runs
 * ParseOne until the flags end; each round erases what it consumed, so on success args_ holds the
 * remaining arguments. Flags that were set are noted in actual_ as pointers into formal_. The
 * caller's variables must outlive the use of the set.
 */
#include "base/flags.h"

#include <cstdlib>
#include <iostream>
#include <limits>
#include <utility>

#include "base/duration.h"
#include "base/quote.h"

namespace pelmor::base {
namespace {

// Sets bit 0x20, which lowers ASCII letters but also changes other bytes ('_' becomes 0x7F), so
// use the result only for comparing with letters.
char Lower(char c) { return static_cast<char>(c | ('x' - 'X')); }

// Go's strconv.underscoreOK: with base prefix 0, underscores may only separate digits.
bool UnderscoreOk(std::string_view s) {
  char saw = '^';  // ^ start, 0 digit or prefix, _ underscore, ! anything else
  std::size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    // The prefix counts as a digit, so "0x_1f" passes, while "_1", "1__2" and "1_" do not.
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    if (('0' <= s[i] && s[i] <= '9') || (hex && 'a' <= Lower(s[i]) && Lower(s[i]) <= 'f')) {
      saw = '0';
      continue;
    }
    if (s[i] == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// What went wrong in a parse, as the two causes Go's flag package reports.
enum class Fault { kNone, kSyntax, kRange };

// A parse's outcome with the value Go leaves in the variable even on failure: 0 for bad syntax,
// the clamped limit when out of range.
template <typename T>
struct Outcome {
  T value;
  Fault fault = Fault::kNone;
};

// Go's strconv.ParseUint(s, 0, 64).
Outcome<std::uint64_t> ParseUint(std::string_view s) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  if (s.empty()) return {0, Fault::kSyntax};
  const std::string_view whole = s;
  unsigned base = 10;
  if (s[0] == '0') {
    if (s.size() >= 3 && Lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      // A plain leading 0 means octal: "017" gives 15. A bare "0" leaves the loop nothing to read
      // and yields 0; "0x" also lands here and fails on the x.
      base = 8;
      s.remove_prefix(1);
    }
  }
  // The smallest n for which n * base no longer fits in 64 bits; for base 10 it is
  // 1844674407370955162.
  const std::uint64_t cutoff = kMax / base + 1;
  bool underscores = false;
  std::uint64_t n = 0;
  for (char c : s) {
    unsigned digit;
    if (c == '_') {
      underscores = true;
      continue;
    } else if ('0' <= c && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if ('a' <= Lower(c) && Lower(c) <= 'z') {
      digit = static_cast<unsigned>(Lower(c) - 'a') + 10;
    } else {
      return {0, Fault::kSyntax};
    }
    if (digit >= base) return {0, Fault::kSyntax};
    // This catches overflow in the multiplication, and next < n catches it in the addition:
    // 18446744073709551616 gets as far as 18446744073709551610, then wraps to 0 on its last 6.
    if (n >= cutoff) return {kMax, Fault::kRange};
    n *= base;
    const std::uint64_t next = n + digit;
    if (next < n) return {kMax, Fault::kRange};
    n = next;
  }
  // The loop only skips underscores; their places are judged on the whole text, since one may
  // follow the prefix.
  if (underscores && !UnderscoreOk(whole)) return {0, Fault::kSyntax};
  return {n};
}

// Go's strconv.ParseInt(s, 0, 64).
Outcome<std::int64_t> ParseInt(std::string_view s) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  // 2^63 is the magnitude of the lowest int64: allowed after a minus, one too many without it.
  constexpr std::uint64_t kCutoff = std::uint64_t{1} << 63;
  if (s.empty()) return {0, Fault::kSyntax};
  bool negative = false;
  if (s[0] == '+') {
    s.remove_prefix(1);
  } else if (s[0] == '-') {
    negative = true;
    s.remove_prefix(1);
  }
  // A magnitude out of range still ends in the limit of the sign, as in Go.
  const Outcome<std::uint64_t> magnitude = ParseUint(s);
  // A range fault needs no case of its own: its value is the uint64 maximum, which is above
  // kCutoff and clamps below.
  if (magnitude.fault == Fault::kSyntax) return {0, Fault::kSyntax};
  if (!negative && magnitude.value >= kCutoff) return {kMax, Fault::kRange};
  if (negative && magnitude.value > kCutoff) return {kMin, Fault::kRange};
  // Negating in uint64 avoids signed overflow: 0 - 2^63 wraps to 2^63, which converts to the int64
  // minimum.
  if (negative) return {static_cast<std::int64_t>(0 - magnitude.value)};
  return {static_cast<std::int64_t>(magnitude.value)};
}

// Stores the value as Go does, also on failure, and reports the fault in Go's words.
template <typename T>
Status Store(T* p, Outcome<T> outcome) {
  *p = outcome.value;
  switch (outcome.fault) {
    case Fault::kNone:
      return {};
    case Fault::kSyntax:
      return Fail(Error("parse error"));
    case Fault::kRange:
      return Fail(Error("value out of range"));
  }
  return {};
}

// IsBoolFlag lets ParseOne accept this flag without a value, so "-v" stores true. "-v false" also
// stores true and leaves "false" as an argument; turning the flag off takes "-v=false".
class BoolValue final : public FlagValue {
 public:
  explicit BoolValue(bool* p) : p_(p) {}
  std::string String() const override { return *p_ ? "true" : "false"; }
  Status Set(std::string_view text) override {
    // Go's strconv.ParseBool.
    for (std::string_view yes : {"1", "t", "T", "true", "TRUE", "True"}) {
      if (text == yes) return Store(p_, Outcome<bool>{true});
    }
    for (std::string_view no : {"0", "f", "F", "false", "FALSE", "False"}) {
      if (text == no) return Store(p_, Outcome<bool>{false});
    }
    // Unknown text also stores false, whatever the variable held before.
    return Store(p_, Outcome<bool>{false, Fault::kSyntax});
  }
  bool IsBoolFlag() const override { return true; }
  std::string_view TypeName() const override { return ""; }
  std::string ZeroString() const override { return "false"; }

 private:
  bool* p_;
};

class StringValue final : public FlagValue {
 public:
  explicit StringValue(std::string* p) : p_(p) {}
  std::string String() const override { return *p_; }
  Status Set(std::string_view text) override {
    p_->assign(text);
    return {};
  }
  std::string_view TypeName() const override { return "string"; }
  bool QuotesDefault() const override { return true; }

 private:
  std::string* p_;
};

// Numbers go through ParseInt, so "0x10", "010" and "1_000" give 16, 8 and 1000.
class IntValue final : public FlagValue {
 public:
  explicit IntValue(std::int64_t* p) : p_(p) {}
  std::string String() const override { return std::to_string(*p_); }
  Status Set(std::string_view text) override { return Store(p_, ParseInt(text)); }
  std::string_view TypeName() const override { return "int"; }
  std::string ZeroString() const override { return "0"; }

 private:
  std::int64_t* p_;
};

// The text goes straight to ParseUint, which takes no sign: "+5" and "-5" are both syntax faults.
class Uint64Value final : public FlagValue {
 public:
  explicit Uint64Value(std::uint64_t* p) : p_(p) {}
  std::string String() const override { return std::to_string(*p_); }
  Status Set(std::string_view text) override { return Store(p_, ParseUint(text)); }
  std::string_view TypeName() const override { return "uint"; }
  std::string ZeroString() const override { return "0"; }

 private:
  std::uint64_t* p_;
};

class DurationValue final : public FlagValue {
 public:
  explicit DurationValue(Duration* p) : p_(p) {}
  std::string String() const override { return FormatDuration(*p_); }
  Status Set(std::string_view text) override {
    // Go's flag package drops ParseDuration's own message for its generic one.
    Result<Duration> parsed = ParseDuration(text);
    if (parsed) return Store(p_, Outcome<Duration>{*parsed});
    return Store(p_, Outcome<Duration>{Duration::zero(), Fault::kSyntax});
  }
  std::string_view TypeName() const override { return "duration"; }
  std::string ZeroString() const override { return FormatDuration(Duration::zero()); }

 private:
  Duration* p_;
};

// Holds a callback and no variable, so String has nothing to show. The callback runs for each
// occurrence of the flag, and its error becomes the error of Set.
class FuncValue final : public FlagValue {
 public:
  explicit FuncValue(std::function<Status(std::string_view)> fn) : fn_(std::move(fn)) {}
  std::string String() const override { return ""; }
  Status Set(std::string_view text) override { return fn_(text); }

 private:
  std::function<Status(std::string_view)> fn_;
};

// Resumes after each match, so text inserted from `to` is not scanned again. `from` must not be
// empty, or pos would never move forward.
std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  for (std::size_t pos = 0;;) {
    const std::size_t found = s.find(from, pos);
    out.append(s.substr(pos, found - pos));
    if (found == std::string_view::npos) return out;
    out.append(to);
    pos = found + from.size();
  }
}

}  // namespace

// Picks the word shown after a flag's name: the back-quoted part of the usage, else the type name.
// "read `file` first" gives the name "file" and the usage "read file first".
UnquotedUsage UnquoteUsage(const Flag& flag) {
  const std::string& usage = flag.usage;
  // Only the first pair of back quotes counts; a lone one leaves the usage as it is.
  if (const std::size_t open = usage.find('`'); open != std::string::npos) {
    if (const std::size_t close = usage.find('`', open + 1); close != std::string::npos) {
      std::string name = usage.substr(open + 1, close - open - 1);
      return {name, usage.substr(0, open) + name + usage.substr(close + 1)};
    }
  }
  return {std::string(flag.value->TypeName()), usage};
}

FlagSet::FlagSet(std::string name, ErrorHandling error_handling)
    : name_(std::move(name)), error_handling_(error_handling), output_(&std::cerr) {}

FlagSet::~FlagSet() = default;

std::ostream& FlagSet::Output() const { return *output_; }

// Null puts std::cerr back. Only the pointer is kept, so the stream must outlive its use here.
void FlagSet::SetOutput(std::ostream* output) { output_ = output ? output : &std::cerr; }

void FlagSet::SetUsage(std::function<void()> usage) { usage_ = std::move(usage); }

void FlagSet::SetExit(std::function<void(int)> exit) { exit_ = std::move(exit); }

// The default must be stored before Var runs, because Var reads def_value back out of the
// variable. The other typed methods keep the same order.
void FlagSet::BoolVar(bool* p, std::string name, bool value, std::string usage) {
  *p = value;
  Var(std::make_unique<BoolValue>(p), std::move(name), std::move(usage));
}

void FlagSet::StringVar(std::string* p, std::string name, std::string value, std::string usage) {
  *p = std::move(value);
  Var(std::make_unique<StringValue>(p), std::move(name), std::move(usage));
}

void FlagSet::IntVar(std::int64_t* p, std::string name, std::int64_t value, std::string usage) {
  *p = value;
  Var(std::make_unique<IntValue>(p), std::move(name), std::move(usage));
}

void FlagSet::Uint64Var(std::uint64_t* p, std::string name, std::uint64_t value,
                        std::string usage) {
  *p = value;
  Var(std::make_unique<Uint64Value>(p), std::move(name), std::move(usage));
}

void FlagSet::DurationVar(Duration* p, std::string name, Duration value, std::string usage) {
  *p = value;
  Var(std::make_unique<DurationValue>(p), std::move(name), std::move(usage));
}

void FlagSet::Func(std::string name, std::string usage,
                   std::function<Status(std::string_view)> fn) {
  Var(std::make_unique<FuncValue>(std::move(fn)), std::move(name), std::move(usage));
}

// Registers a flag, or prints the problem and aborts, since a bad or repeated name is a mistake in
// the program and not in its input. ParseOne could never match a name with a leading - or an = in
// it.
void FlagSet::Var(std::unique_ptr<FlagValue> value, std::string name, std::string usage) {
  std::string problem;
  if (name.starts_with('-')) {
    problem = "flag " + Quote(name) + " begins with -";
  } else if (name.find('=') != std::string::npos) {
    problem = "flag " + Quote(name) + " contains =";
  } else if (formal_.contains(name)) {
    problem = name_.empty() ? "flag redefined: " + name : name_ + " flag redefined: " + name;
  }
  if (!problem.empty()) {
    Output() << problem << '\n' << std::flush;
    std::abort();
  }
  // Read now, so that later Set calls do not change the default that PrintDefaults shows.
  std::string def_value = value->String();
  std::string key = name;
  formal_.emplace(std::move(key),
                  Flag{std::move(name), std::move(usage), std::move(def_value), std::move(value)});
}

std::string FlagSet::Arg(int i) const {
  if (i < 0 || i >= NArg()) return "";
  return args_[static_cast<std::size_t>(i)];
}

const Flag* FlagSet::Lookup(std::string_view name) const {
  auto it = formal_.find(name);
  return it == formal_.end() ? nullptr : &it->second;
}

// Sets a flag by name, outside a parse. The flag enters actual_ only once its value was accepted,
// so Visit does not report a failed attempt.
Status FlagSet::Set(std::string_view name, std::string_view value) {
  auto it = formal_.find(name);
  if (it == formal_.end()) return Fail(Errorf("no such flag -{}", name));
  if (Status set = it->second.value->Set(value); !set) return set;
  actual_.insert_or_assign(it->first, &it->second);
  return {};
}

void FlagSet::Visit(const std::function<void(const Flag&)>& fn) const {
  for (const auto& [name, flag] : actual_) fn(*flag);
}

void FlagSet::VisitAll(const std::function<void(const Flag&)>& fn) const {
  for (const auto& [name, flag] : formal_) fn(flag);
}

void FlagSet::PrintDefaults() const {
  VisitAll([this](const Flag& flag) {
    std::string line = "  -" + flag.name;
    auto [name, usage] = UnquoteUsage(flag);
    if (!name.empty()) line += " " + name;
    // A one-byte name with no type word fits before the tab stop; anything longer does not.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    line += ReplaceAll(usage, "\n", "\n    \t");
    // Texts are compared, not values: a default that prints as the zero text, such as "0" for an
    // int, is left out.
    if (flag.def_value != flag.value->ZeroString()) {
      line += " (default ";
      line += flag.value->QuotesDefault() ? Quote(flag.def_value) : flag.def_value;
      line += ")";
    }
    Output() << line << '\n';
  });
}

void FlagSet::DefaultUsage() const {
  if (name_.empty()) {
    Output() << "Usage:\n";
  } else {
    Output() << "Usage of " << name_ << ":\n";
  }
  PrintDefaults();
}

void FlagSet::Usage() const {
  if (usage_) {
    usage_();
  } else {
    DefaultUsage();
  }
}

Error FlagSet::Failf(std::string message) {
  Output() << message << '\n';
  Usage();
  return Error(std::move(message));
}

// Handles the front of args_: true means one flag was taken and set, false that the flags have
// ended, an error that parsing must stop. With a non-boolean n, "-n 5 file" leaves only "file".
Result<bool> FlagSet::ParseOne() {
  if (args_.empty()) return false;
  const std::string s = args_.front();
  // A lone "-" or a word without a leading dash ends the flags and stays in args_.
  if (s.size() < 2 || s[0] != '-') return false;
  std::size_t minuses = 1;
  if (s[1] == '-') {
    minuses = 2;
    if (s.size() == 2) {  // "--" ends the flags
      // The "--" itself is dropped, and what follows is kept as arguments even when it starts with
      // a dash.
      args_.erase(args_.begin());
      return false;
    }
  }
  std::string name = s.substr(minuses);
  // Refuses "---x" and "-=x" while the argument is still in args_; only a well-formed one is
  // erased.
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    return Fail(Failf("bad flag syntax: " + s));
  }
  args_.erase(args_.begin());

  bool has_value = false;
  std::string value;
  // The name cannot begin with "=", so the search starts after its first byte.
  if (const std::size_t eq = name.find('=', 1); eq != std::string::npos) {
    // The split is at the first =, so "-o=a=b" gives o the value "a=b". has_value tells the empty
    // value of "-o=" from no value at all.
    value = name.substr(eq + 1);
    has_value = true;
    name.resize(eq);
  }

  auto it = formal_.find(name);
  if (it == formal_.end()) {
    // Reached only when no flag of that name is registered, so a program's own -h or -help wins.
    if (name == "help" || name == "h") {
      Usage();
      return Fail(kErrHelp);
    }
    return Fail(Failf("flag provided but not defined: -" + name));
  }
  Flag& flag = it->second;
  if (flag.value->IsBoolFlag()) {
    if (has_value) {
      if (Status set = flag.value->Set(value); !set) {
        return Fail(Failf(
            fmt::format("invalid boolean value {} for -{}: {}", Quote(value), name, set.error())));
      }
    } else if (Status set = flag.value->Set("true"); !set) {
      return Fail(Failf(fmt::format("invalid boolean flag {}: {}", name, set.error())));
    }
  } else {
    // The next argument is taken whatever it looks like: "-n -5" gives n the value "-5".
    if (!has_value && !args_.empty()) {
      has_value = true;
      value = std::move(args_.front());
      args_.erase(args_.begin());
    }
    if (!has_value) return Fail(Failf("flag needs an argument: -" + name));
    if (Status set = flag.value->Set(value); !set) {
      return Fail(
          Failf(fmt::format("invalid value {} for flag -{}: {}", Quote(value), name, set.error())));
    }
  }
  actual_.insert_or_assign(flag.name, &flag);
  return true;
}

// Values stored before a failure stay stored, and args_ keeps what was not yet consumed.
Status FlagSet::Parse(std::vector<std::string> arguments) {
  parsed_ = true;
  args_ = std::move(arguments);
  for (;;) {
    Result<bool> seen = ParseOne();
    if (seen && *seen) continue;
    if (seen) return {};
    if (error_handling_ == ErrorHandling::kExitOnError) {
      // Help that was asked for exits with 0, any other parse error with 2.
      const int code = seen.error().Is(kErrHelp) ? 0 : 2;
      // Flushed by hand, since std::exit does not destroy automatic objects such as a caller's
      // local stream.
      Output() << std::flush;
      if (exit_) {
        exit_(code);
      } else {
        std::exit(code);
      }
    }
    // Also reached when exit_ returns, so a replaced exit still gets the error back from Parse.
    return Fail(seen.error());
  }
}

}  // namespace pelmor::base
