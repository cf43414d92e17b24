/*
 * Runs FlagSet through its public methods and checks what each call leaves behind: the error text,
 * the bound variables, which flags count as set, the remaining arguments and the exact bytes
 * printed. Most command lines are rows of one table, each parsed by a fresh Bound, so a change to
 * the flags Bound defines must be carried into the usage text and into the value strings of the
 * rows. The other tests cover layout, direct setting, custom usage and exit codes. Where Parse
 * would exit, a test either swaps in an exit function that returns or runs the code as a death
 * test.
 */
#include "base/flags.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace pelmor::base {
namespace {

// Every expected text below was printed by Go 1.19's flag package for the same definitions.

// The variables of the set most parse cases run against.
struct Bound {
  // False as the default here and true for v lets the rows tell an untouched default from a value
  // that parsing wrote.
  bool b = false;
  bool v = false;
  std::string s;
  std::string name;
  std::int64_t n = 0;
  std::uint64_t u = 0;
  Duration d{};
  std::ostringstream out;
  // Declared last, so it is destroyed first: it holds pointers to the variables and the stream
  // above, and those must outlive it. Its deleted copy constructor also keeps a Bound from being
  // copied, which would leave the pointers aimed at the old object.
  FlagSet flags{"prog", ErrorHandling::kContinueOnError};

  // The output is set before the definitions, because a bad definition prints its message to
  // Output() before aborting.
  Bound() {
    flags.SetOutput(&out);
    flags.BoolVar(&b, "b", false, "a bool");
    flags.BoolVar(&v, "v", true, "a bool on by default");
    flags.StringVar(&s, "s", "", "a string");
    // The back-quoted word takes the place of the type word in the listing, so this shows as
    // "-name person" rather than "-name string", and the quotes vanish from the help text.
    flags.StringVar(&name, "name", "anon", "the `person` to greet");
    flags.IntVar(&n, "n", 0, "a number");
    flags.Uint64Var(&u, "u", 0, "an unsigned number");
    flags.DurationVar(&d, "d", Duration::zero(), "a duration");
    // The callback stores nothing, so this flag has no text of its own and shows as "f=" in
    // Values() even after "-f ok". Its error text becomes the end of the parse error: "-f=bad"
    // gives "invalid value \"bad\" for flag -f: must not be bad".
    flags.Func("f", "a checked value", [](std::string_view text) -> Status {
      if (text == "bad") return Fail(Error("must not be bad"));
      return {};
    });
  }

  // "name=value" for every flag, and the names of those set, in name order.
  std::string Values() const {
    // Reads each value through the flag rather than the bound variable, so it also checks the
    // conversion back to text: "-n 0x1F" must come out as "n=31". The order is that of the names,
    // so "n" comes before "name", whatever the order of definition.
    std::string text;
    flags.VisitAll([&](const Flag& flag) {
      if (!text.empty()) text += ' ';
      text += flag.name + "=" + flag.value->String();
    });
    return text;
  }
  // Visit goes through the set flags only, each once, so "-n 1 -n 2" yields just "n". A flag set
  // to its own default still appears, as "-b=false" shows.
  std::string SetNames() const {
    std::string text;
    flags.Visit([&](const Flag& flag) {
      if (!text.empty()) text += ' ';
      text += flag.name;
    });
    return text;
  }
};

// One command line and the whole state expected after it. The views point at string literals,
// which live as long as the program, while args and rest own their strings.
struct ParseCase {
  std::vector<std::string> args;
  std::string_view error;   // "" when Parse succeeds
  std::string_view values;  // Bound::Values() afterwards
  std::string_view set;     // Bound::SetNames() afterwards
  std::vector<std::string> rest;
};

// A bool flag with a one-byte name and no back-quoted word keeps its help on the same line after a
// tab; the other flags put it on a second line. Defaults equal to the zero value are left out, so
// only -name and -v show one, and only the string default is quoted.
constexpr std::string_view kParseUsage =
    "Usage of prog:\n"
    "  -b\ta bool\n"
    "  -d duration\n"
    "    \ta duration\n"
    "  -f value\n"
    "    \ta checked value\n"
    "  -n int\n"
    "    \ta number\n"
    "  -name person\n"
    "    \tthe person to greet (default \"anon\")\n"
    "  -s string\n"
    "    \ta string\n"
    "  -u uint\n"
    "    \tan unsigned number\n"
    "  -v\ta bool on by default (default true)\n";

// A failed value can still change its variable without counting as set: "-v=yes" leaves v false
// although its default is true, and 9223372036854775808 for -n leaves the largest int64 behind.
// Overflow is reported ahead of a later bad character, as in "99999999999999999999_". The
// remaining arguments depend on the failure: malformed "---x" stays in the list, while the
// undefined "-x" has been consumed. Integer prefixes pick the base, so "017" is 1*8+7 = 15 and
// "08" fails, 8 not being an octal digit.
const ParseCase kParseCases[] = {
    {{}, "", "b=false d=0s f= n=0 name=anon s= u=0 v=true", "", {}},
    {{"-b"}, "", "b=true d=0s f= n=0 name=anon s= u=0 v=true", "b", {}},
    {{"--b"}, "", "b=true d=0s f= n=0 name=anon s= u=0 v=true", "b", {}},
    {{"-b=false"}, "", "b=false d=0s f= n=0 name=anon s= u=0 v=true", "b", {}},
    {{"-b=0"}, "", "b=false d=0s f= n=0 name=anon s= u=0 v=true", "b", {}},
    {{"-b=T"}, "", "b=true d=0s f= n=0 name=anon s= u=0 v=true", "b", {}},
    {{"-v=F"}, "", "b=false d=0s f= n=0 name=anon s= u=0 v=false", "v", {}},
    {{"-b=yes"},
     "invalid boolean value \"yes\" for -b: parse error",
     "b=false d=0s f= n=0 name=anon s= u=0 v=true",
     "",
     {}},
    {{"-v=yes"},
     "invalid boolean value \"yes\" for -v: parse error",
     "b=false d=0s f= n=0 name=anon s= u=0 v=false",
     "",
     {}},
    {{"-b="},
     "invalid boolean value \"\" for -b: parse error",
     "b=false d=0s f= n=0 name=anon s= u=0 v=true",
     "",
     {}},
    {{"-b", "false"}, "", "b=true d=0s f= n=0 name=anon s= u=0 v=true", "b", {"false"}},
    {{"-s", "x", "rest"}, "", "b=false d=0s f= n=0 name=anon s=x u=0 v=true", "s", {"rest"}},
    {{"-s=x=y"}, "", "b=false d=0s f= n=0 name=anon s=x=y u=0 v=true", "s", {}},
    {{"--s=", "a"}, "", "b=false d=0s f= n=0 name=anon s= u=0 v=true", "s", {"a"}},
    {{"-s", "-b"}, "", "b=false d=0s f= n=0 name=anon s=-b u=0 v=true", "s", {}},
    {{"-s"}, "flag needs an argument: -s", "b=false d=0s f= n=0 name=anon s= u=0 v=true", "", {}},
    {{"-name", "ann", "-b"}, "", "b=true d=0s f= n=0 name=ann s= u=0 v=true", "b name", {}},
    {{"-n", "0x1F"}, "", "b=false d=0s f= n=31 name=anon s= u=0 v=true", "n", {}},
    {{"-n=-0b101"}, "", "b=false d=0s f= n=-5 name=anon s= u=0 v=true", "n", {}},
    {{"-n", "1_000"}, "", "b=false d=0s f= n=1000 name=anon s= u=0 v=true", "n", {}},
    {{"-n", "_1"},
     "invalid value \"_1\" for flag -n: parse error",
     "b=false d=0s f= n=0 name=anon s= u=0 v=true",
     "",
     {}},
    {{"-n", "1__0"},
     "invalid value \"1__0\" for flag -n: parse error",
     "b=false d=0s f= n=0 name=anon s= u=0 v=true",
     "",
     {}},
    {{"-n", "0o17"}, "", "b=false d=0s f= n=15 name=anon s= u=0 v=true", "n", {}},
    {{"-n", "017"}, "", "b=false d=0s f= n=15 name=anon s= u=0 v=true", "n", {}},
    {{"-n", "08"},
     "invalid value \"08\" for flag -n: parse error",
     "b=false d=0s f= n=0 name=anon s= u=0 v=true",
     "",
     {}},
    {{"-n", "0"}, "", "b=false d=0s f= n=0 name=anon s= u=0 v=true", "n", {}},
    {{"-n", "0x"},
     "invalid value \"0x\" for flag -n: parse error",
     "b=false d=0s f= n=0 name=anon s= u=0 v=true",
     "",
     {}},
    {{"-n", "0x_1"}, "", "b=false d=0s f= n=1 name=anon s= u=0 v=true", "n", {}},
    {{"-n", "+5"}, "", "b=false d=0s f= n=5 name=anon s= u=0 v=true", "n", {}},
    {{"-n", ""},
     "invalid value \"\" for flag -n: parse error",
     "b=false d=0s f= n=0 name=anon s= u=0 v=true",
     "",
     {}},
    {{"-n", "abc"},
     "invalid value \"abc\" for flag -n: parse error",
     "b=false d=0s f= n=0 name=anon s= u=0 v=true",
     "",
     {}},
    {{"-n", "9223372036854775807"},
     "",
     "b=false d=0s f= n=9223372036854775807 name=anon s= u=0 v=true",
     "n",
     {}},
    {{"-n", "9223372036854775808"},
     "invalid value \"9223372036854775808\" for flag -n: value out of range",
     "b=false d=0s f= n=9223372036854775807 name=anon s= u=0 v=true",
     "",
     {}},
    {{"-n", "-9223372036854775808"},
     "",
     "b=false d=0s f= n=-9223372036854775808 name=anon s= u=0 v=true",
     "n",
     {}},
    {{"-n", "-9223372036854775809"},
     "invalid value \"-9223372036854775809\" for flag -n: value out of range",
     "b=false d=0s f= n=-9223372036854775808 name=anon s= u=0 v=true",
     "",
     {}},
    {{"-n", "99999999999999999999_"},
     "invalid value \"99999999999999999999_\" for flag -n: value out of range",
     "b=false d=0s f= n=9223372036854775807 name=anon s= u=0 v=true",
     "",
     {}},
    {{"-n", "12é"},
     "invalid value \"12é\" for flag -n: parse error",
     "b=false d=0s f= n=0 name=anon s= u=0 v=true",
     "",
     {}},
    {{"-n", "1\t2"},
     "invalid value \"1\\t2\" for flag -n: parse error",
     "b=false d=0s f= n=0 name=anon s= u=0 v=true",
     "",
     {}},
    {{"-u", "18446744073709551615"},
     "",
     "b=false d=0s f= n=0 name=anon s= u=18446744073709551615 v=true",
     "u",
     {}},
    {{"-u", "18446744073709551616"},
     "invalid value \"18446744073709551616\" for flag -u: value out of range",
     "b=false d=0s f= n=0 name=anon s= u=18446744073709551615 v=true",
     "",
     {}},
    {{"-u", "-1"},
     "invalid value \"-1\" for flag -u: parse error",
     "b=false d=0s f= n=0 name=anon s= u=0 v=true",
     "",
     {}},
    {{"-u", "+1"},
     "invalid value \"+1\" for flag -u: parse error",
     "b=false d=0s f= n=0 name=anon s= u=0 v=true",
     "",
     {}},
    {{"-u", "0X_fF"}, "", "b=false d=0s f= n=0 name=anon s= u=255 v=true", "u", {}},
    {{"-d", "1h30m"}, "", "b=false d=1h30m0s f= n=0 name=anon s= u=0 v=true", "d", {}},
    {{"-d", "1.5s"}, "", "b=false d=1.5s f= n=0 name=anon s= u=0 v=true", "d", {}},
    {{"-d", "-2ms"}, "", "b=false d=-2ms f= n=0 name=anon s= u=0 v=true", "d", {}},
    {{"-d", "5"},
     "invalid value \"5\" for flag -d: parse error",
     "b=false d=0s f= n=0 name=anon s= u=0 v=true",
     "",
     {}},
    {{"-d", "abc"},
     "invalid value \"abc\" for flag -d: parse error",
     "b=false d=0s f= n=0 name=anon s= u=0 v=true",
     "",
     {}},
    {{"-d"}, "flag needs an argument: -d", "b=false d=0s f= n=0 name=anon s= u=0 v=true", "", {}},
    {{"-f", "ok"}, "", "b=false d=0s f= n=0 name=anon s= u=0 v=true", "f", {}},
    {{"-f=bad"},
     "invalid value \"bad\" for flag -f: must not be bad",
     "b=false d=0s f= n=0 name=anon s= u=0 v=true",
     "",
     {}},
    {{"-x"},
     "flag provided but not defined: -x",
     "b=false d=0s f= n=0 name=anon s= u=0 v=true",
     "",
     {}},
    {{"--x=1"},
     "flag provided but not defined: -x",
     "b=false d=0s f= n=0 name=anon s= u=0 v=true",
     "",
     {}},
    {{"---x"},
     "bad flag syntax: ---x",
     "b=false d=0s f= n=0 name=anon s= u=0 v=true",
     "",
     {"---x"}},
    {{"-=x"}, "bad flag syntax: -=x", "b=false d=0s f= n=0 name=anon s= u=0 v=true", "", {"-=x"}},
    {{"--=x"},
     "bad flag syntax: --=x",
     "b=false d=0s f= n=0 name=anon s= u=0 v=true",
     "",
     {"--=x"}},
    {{"-"}, "", "b=false d=0s f= n=0 name=anon s= u=0 v=true", "", {"-"}},
    {{"-", "-b"}, "", "b=false d=0s f= n=0 name=anon s= u=0 v=true", "", {"-", "-b"}},
    {{"--", "-b"}, "", "b=false d=0s f= n=0 name=anon s= u=0 v=true", "", {"-b"}},
    {{"a", "-b"}, "", "b=false d=0s f= n=0 name=anon s= u=0 v=true", "", {"a", "-b"}},
    {{"-b", "--", "--"}, "", "b=true d=0s f= n=0 name=anon s= u=0 v=true", "b", {"--"}},
    {{"-h"}, "flag: help requested", "b=false d=0s f= n=0 name=anon s= u=0 v=true", "", {}},
    {{"-help"}, "flag: help requested", "b=false d=0s f= n=0 name=anon s= u=0 v=true", "", {}},
    {{"--help"}, "flag: help requested", "b=false d=0s f= n=0 name=anon s= u=0 v=true", "", {}},
    {{"-h=1"}, "flag: help requested", "b=false d=0s f= n=0 name=anon s= u=0 v=true", "", {}},
    {{"-b", "-h", "-x"},
     "flag: help requested",
     "b=true d=0s f= n=0 name=anon s= u=0 v=true",
     "b",
     {"-x"}},
    {{"-n", "1", "-n", "2"}, "", "b=false d=0s f= n=2 name=anon s= u=0 v=true", "n", {}},
    {{"-n=1", "-b=true", "x", "-s", "y"},
     "",
     "b=true d=0s f= n=1 name=anon s= u=0 v=true",
     "b n",
     {"x", "-s", "y"}},
    {{"-b", "-v=false", "-s", "", "-u", "7", "z"},
     "",
     "b=true d=0s f= n=0 name=anon s= u=7 v=false",
     "b s u v",
     {"z"}},
};

// Compares every observable result of a row, not just the error, so that a failure which also
// disturbs a value or the argument list shows up.
TEST(FlagSetTest, ParsesAsGo) {
  for (const ParseCase& c : kParseCases) {
    std::string shown;
    // The brackets keep empty arguments visible in a failure report: {"-n", ""} is shown as
    // "[-n][]".
    for (const std::string& arg : c.args) shown += "[" + arg + "]";
    SCOPED_TRACE(shown);
    // A new set for each row, since values, the set flags and the printed text would otherwise
    // carry over from the row before.
    Bound bound;
    Status parsed = bound.flags.Parse(c.args);
    // Parsed() turns true even when Parse fails or stops for help.
    EXPECT_TRUE(bound.flags.Parsed());
    EXPECT_EQ(MessageOf(parsed), c.error);
    EXPECT_EQ(bound.Values(), c.values);
    EXPECT_EQ(bound.SetNames(), c.set);
    EXPECT_EQ(bound.flags.Args(), c.rest);
    EXPECT_EQ(bound.flags.NArg(), static_cast<int>(c.rest.size()));
    // A failure prints its line and then the usage; a help request only the usage.
    if (c.error.empty()) {
      // Success must print nothing at all, so a stray message fails the row.
      EXPECT_EQ(bound.out.str(), "");
    } else if (parsed.error().Is(kErrHelp)) {
      EXPECT_EQ(bound.out.str(), kParseUsage);
    } else {
      // The printed line is the same text as the returned error, followed by a newline and the
      // full listing.
      EXPECT_EQ(bound.out.str(), std::string(c.error) + "\n" + std::string(kParseUsage));
    }
  }
}

// Checks the variables themselves, first with the defaults they take when defined and then after a
// parse that sets seven flags.
TEST(FlagSetTest, BindsVariablesWithTheirDefaults) {
  Bound bound;
  EXPECT_TRUE(bound.v);
  EXPECT_EQ(bound.name, "anon");
  EXPECT_FALSE(bound.flags.Parsed());
  // Parsing stops at "rest", so the later "-n" and "1" are plain arguments and n stays -42 instead
  // of becoming 1. The "-42" after "-n" is taken as its value although it begins with a dash.
  ASSERT_TRUE(bound.flags.Parse({"-b", "-v=false", "-s", "x y", "-n", "-42", "-u", "0x10", "-d",
                                 "1m30s", "--name=bo", "rest", "-n", "1"}));
  EXPECT_TRUE(bound.b);
  EXPECT_FALSE(bound.v);
  EXPECT_EQ(bound.s, "x y");
  EXPECT_EQ(bound.name, "bo");
  EXPECT_EQ(bound.n, -42);
  EXPECT_EQ(bound.u, 16u);
  EXPECT_EQ(bound.d, std::chrono::seconds(90));
  // Counts b, v, s, n, u, d and name; the "-n" after "rest" adds nothing.
  EXPECT_EQ(bound.flags.NFlag(), 7);
  EXPECT_EQ(bound.flags.Arg(0), "rest");
  EXPECT_EQ(bound.flags.Arg(2), "1");
  // Three arguments remain, so index 3 is the first past the end. It and a negative index both
  // give an empty string rather than an out-of-range access.
  EXPECT_EQ(bound.flags.Arg(3), "");
  EXPECT_EQ(bound.flags.Arg(-1), "");
}

// A repeated flag calls its function once per occurrence, which is how a list can be collected,
// yet it counts as one flag set.
TEST(FlagSetTest, FuncSeesEveryValue) {
  std::vector<std::string> seen;
  std::ostringstream out;
  FlagSet flags("prog", ErrorHandling::kContinueOnError);
  flags.SetOutput(&out);
  flags.Func("tag", "a tag, repeatable", [&](std::string_view text) -> Status {
    // Makes an owned copy, as the view does not keep the text alive after the callback returns.
    seen.emplace_back(text);
    return {};
  });
  ASSERT_TRUE(flags.Parse({"-tag", "a", "--tag=b", "-tag="}));
  // "-tag=" still calls the function, with an empty string: an explicit empty value differs from a
  // missing one.
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", ""}));
  EXPECT_EQ(flags.NFlag(), 1);
}

// The same replacement printer serves both parse errors and help requests, and nullptr brings the
// standard listing back.
TEST(FlagSetTest, CustomUsageReplacesTheListing) {
  Bound bound;
  int calls = 0;
  bound.flags.SetUsage([&] {
    ++calls;
    bound.flags.Output() << "usage: prog [flags] file\n";
  });
  EXPECT_FALSE(bound.flags.Parse({"-zz"}));
  // The error line is written before the usage printer is called, so a custom printer need not
  // repeat it.
  EXPECT_EQ(bound.out.str(), "flag provided but not defined: -zz\nusage: prog [flags] file\n");
  EXPECT_FALSE(bound.flags.Parse({"-h"}));
  EXPECT_EQ(calls, 2);
  bound.flags.SetUsage(nullptr);
  // Drops the text gathered so far, so that the next comparison sees only the restored listing.
  bound.out.str("");
  EXPECT_FALSE(bound.flags.Parse({"-help"}));
  EXPECT_EQ(bound.out.str(), kParseUsage);
}

// Defining "help" takes away the special meaning of that name only; "-h" remains a help request.
TEST(FlagSetTest, DefinedHelpFlagIsAnOrdinaryFlag) {
  std::ostringstream out;
  FlagSet flags("own", ErrorHandling::kContinueOnError);
  flags.SetOutput(&out);
  bool help = false;
  flags.BoolVar(&help, "help", false, "show help");
  // "-help" sets the variable and parsing goes on to "-h", which is not defined and ends it with
  // kErrHelp. That is why help is true although Parse failed.
  Status parsed = flags.Parse({"-help", "-h"});
  EXPECT_TRUE(help);
  ASSERT_FALSE(parsed);
  EXPECT_TRUE(parsed.error().Is(kErrHelp));
  // A bool has no type word, but with a name longer than one byte its help text still moves to the
  // second line.
  EXPECT_EQ(out.str(), "Usage of own:\n  -help\n    \tshow help\n");
}

// An empty set name shortens the title to "Usage:", and a set without flags prints its title and
// nothing more.
TEST(FlagSetTest, UnnamedAndEmptySetsUsage) {
  std::ostringstream out;
  FlagSet anonymous("", ErrorHandling::kContinueOnError);
  anonymous.SetOutput(&out);
  bool v = false;
  anonymous.BoolVar(&v, "v", false, "verbose");
  EXPECT_EQ(MessageOf(anonymous.Parse({"-zz"})), "flag provided but not defined: -zz");
  EXPECT_EQ(out.str(), "flag provided but not defined: -zz\nUsage:\n  -v\tverbose\n");

  std::ostringstream none_out;
  FlagSet none("none", ErrorHandling::kContinueOnError);
  none.SetOutput(&none_out);
  EXPECT_EQ(MessageOf(none.Parse({"-h"})), "flag: help requested");
  EXPECT_EQ(none_out.str(), "Usage of none:\n");
}

// Set reports the bare cause, such as "parse error"; the "invalid value ... for flag" wording is
// seen only when the value comes through Parse.
TEST(FlagSetTest, SetAndLookup) {
  Bound bound;
  EXPECT_EQ(MessageOf(bound.flags.Set("zz", "1")), "no such flag -zz");
  EXPECT_EQ(MessageOf(bound.flags.Set("n", "x")), "parse error");
  EXPECT_EQ(MessageOf(bound.flags.Set("n", "99999999999999999999")), "value out of range");
  EXPECT_EQ(bound.n, INT64_MAX);  // Go leaves the clamped value behind
  EXPECT_EQ(MessageOf(bound.flags.Set("b", "no")), "parse error");
  // None of the four failed calls above counts as setting a flag, although one of them changed n.
  EXPECT_EQ(bound.flags.NFlag(), 0);
  ASSERT_TRUE(bound.flags.Set("n", "7"));
  ASSERT_TRUE(bound.flags.Set("d", "1m"));
  EXPECT_EQ(bound.flags.NFlag(), 2);
  EXPECT_EQ(bound.SetNames(), "d n");
  const Flag* n = bound.flags.Lookup("n");
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->value->String(), "7");
  // The default text is fixed at definition, so it stays "0" while the current value is "7".
  EXPECT_EQ(n->def_value, "0");
  EXPECT_EQ(n->usage, "a number");
  EXPECT_EQ(bound.flags.Lookup("d")->value->String(), "1m0s");
  EXPECT_EQ(bound.flags.Lookup("zz"), nullptr);
  // Setting flags directly does not mark the command line as parsed.
  EXPECT_FALSE(bound.flags.Parsed());
}

// Defines one flag for each layout rule and compares the whole listing, which comes out in name
// order, not in the order of definition.
TEST(FlagSetTest, PrintDefaultsLayout) {
  std::ostringstream out;
  FlagSet flags("layout", ErrorHandling::kContinueOnError);
  flags.SetOutput(&out);
  // No initial values are needed here or below: each definition writes the default into its
  // variable before anything reads it.
  bool a, all, q, e_acute;
  std::string s, file, quote, lines, odd, two, empty, x;
  std::int64_t i, count, neg, nousage;
  std::uint64_t u, big;
  Duration d, timeout, poll;
  // Accepts any text; it only has to make the Func definitions complete, since this test parses
  // nothing.
  auto accept = [](std::string_view) -> Status { return {}; };
  flags.BoolVar(&a, "a", false, "single-letter bool");
  flags.BoolVar(&all, "all", true, "long bool on by default");
  // A back-quoted word gives even a bool a name to show, and with it the one-line form is lost:
  // compare "-a", which keeps its help on the same line.
  flags.BoolVar(&q, "q", false, "quiet `mode`");
  flags.StringVar(&s, "s", "", "single-letter string");
  flags.StringVar(&file, "file", "x y", "the `path` to read");
  // The default is printed as a quoted literal: the inner quotes, the tab and the control byte are
  // escaped, while the printable é stays as it is.
  flags.StringVar(&quote, "quote", "he said \"hi\"\t\u00e9\x01", "a default that needs quoting");
  // A line break in the help text is followed by the same indent, so the second line lines up with
  // the first.
  flags.StringVar(&lines, "lines", "", "first line\nsecond line");
  flags.IntVar(&i, "i", 0, "single-letter int");
  flags.IntVar(&count, "count", 5, "how many `times`");
  flags.IntVar(&neg, "neg", -3, "negative default");
  flags.Uint64Var(&u, "u", 0, "single-letter uint");
  flags.Uint64Var(&big, "big", UINT64_MAX, "largest uint");
  flags.DurationVar(&d, "d", Duration::zero(), "single-letter duration");
  // Durations print in their own text form, not as given in code: 90 seconds becomes 1m30s, and
  // the 1500 milliseconds below become 1.5s.
  flags.DurationVar(&timeout, "timeout", std::chrono::seconds(90), "how long to wait");
  flags.DurationVar(&poll, "poll", std::chrono::milliseconds(1500),
                    "wait `interval` between checks");
  flags.Func("f", "single-letter func", accept);
  flags.Func("handler", "the `name` of the handler", accept);
  // A single back quote has no partner, so it stays in the text and the type word is used.
  flags.StringVar(&odd, "odd", "", "it's `odd");
  // Only the first quoted pair gives the name and loses its quotes; the second is kept as written.
  flags.StringVar(&two, "two", "", "`first` and `second`");
  // An empty pair counts as a name that is empty, so nothing follows "-empty", not even the type
  // word.
  flags.StringVar(&empty, "empty", "", "``empty name");
  // Empty help text still gets its indented second line.
  flags.IntVar(&nousage, "nousage", 0, "");
  flags.StringVar(&x, "x", "", "a `name` on a single letter");
  // One character but two bytes in UTF-8, so it does not qualify for the one-line form. Names
  // compare by byte, which puts it after "x".
  flags.BoolVar(&e_acute, "\u00e9", false, "two-byte name");
  flags.PrintDefaults();
  EXPECT_EQ(out.str(),
            "  -a\tsingle-letter bool\n"
            "  -all\n"
            "    \tlong bool on by default (default true)\n"
            "  -big uint\n"
            "    \tlargest uint (default 18446744073709551615)\n"
            "  -count times\n"
            "    \thow many times (default 5)\n"
            "  -d duration\n"
            "    \tsingle-letter duration\n"
            "  -empty\n"
            "    \tempty name\n"
            "  -f value\n"
            "    \tsingle-letter func\n"
            "  -file path\n"
            "    \tthe path to read (default \"x y\")\n"
            "  -handler name\n"
            "    \tthe name of the handler\n"
            "  -i int\n"
            "    \tsingle-letter int\n"
            "  -lines string\n"
            "    \tfirst line\n"
            "    \tsecond line\n"
            "  -neg int\n"
            "    \tnegative default (default -3)\n"
            "  -nousage int\n"
            "    \t\n"
            "  -odd string\n"
            "    \tit's `odd\n"
            "  -poll interval\n"
            "    \twait interval between checks (default 1.5s)\n"
            "  -q mode\n"
            "    \tquiet mode\n"
            "  -quote string\n"
            "    \ta default that needs quoting (default \"he said \\\"hi\\\"\\té\\x01\")\n"
            "  -s string\n"
            "    \tsingle-letter string\n"
            "  -timeout duration\n"
            "    \thow long to wait (default 1m30s)\n"
            "  -two first\n"
            "    \tfirst and `second`\n"
            "  -u uint\n"
            "    \tsingle-letter uint\n"
            "  -x name\n"
            "    \ta name on a single letter\n"
            "  -é\n"
            "    \ttwo-byte name\n");
}

// Covers the three sources of the name: a quoted word, the empty word of a bool, and the "value"
// fallback of a Func flag.
TEST(FlagSetTest, UnquoteUsage) {
  Bound bound;
  UnquotedUsage name = UnquoteUsage(*bound.flags.Lookup("name"));
  EXPECT_EQ(name.name, "person");
  EXPECT_EQ(name.usage, "the person to greet");
  EXPECT_EQ(UnquoteUsage(*bound.flags.Lookup("b")).name, "");
  EXPECT_EQ(UnquoteUsage(*bound.flags.Lookup("f")).name, "value");
}

// The exit codes of Go's ExitOnError: 0 after a help request, 2 after any other error.
TEST(FlagSetTest, ExitOnErrorCodes) {
  // The args must not be empty, as the trace below shows the first of them.
  struct Case {
    std::vector<std::string> args;
    int code;  // -1: no exit
    std::string_view first_line;
  };
  const Case cases[] = {
      {{"-h"}, 0, "Usage of exit:"},
      {{"--help"}, 0, "Usage of exit:"},
      {{"-zz"}, 2, "flag provided but not defined: -zz"},
      {{"-v=maybe"}, 2, "invalid boolean value \"maybe\" for -v: parse error"},
      {{"-v", "rest"}, -1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front());
    std::ostringstream out;
    FlagSet flags("exit", ErrorHandling::kExitOnError);
    flags.SetOutput(&out);
    // Starts at the table's mark for no exit, so it keeps that value unless the exit function
    // runs.
    int code = -1;
    // This replacement returns, so Parse goes on to hand back the error, and both the code and the
    // result can be checked in one process.
    flags.SetExit([&](int exit_code) { code = exit_code; });
    bool v = false;
    flags.BoolVar(&v, "v", false, "verbose");
    Status parsed = flags.Parse(c.args);
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(parsed.has_value(), c.code == -1);
    // With no output, find gives npos and substr returns the whole empty string, which matches the
    // empty first line of the row that succeeds.
    EXPECT_EQ(out.str().substr(0, out.str().find('\n')), c.first_line);
  }
}

// Uses the default exit function and the default output, which the test above replaces, so each
// case needs a child process.
TEST(FlagSetDeathTest, ExitOnErrorLeavesTheProcess) {
  auto parse = [](std::vector<std::string> args) {
    // With no SetOutput call the text goes to std::cerr, where EXPECT_EXIT looks for it.
    FlagSet flags("exit", ErrorHandling::kExitOnError);
    flags.Parse(std::move(args));
    // Reached only if Parse returns; code 1 matches neither expected code, so the test would then
    // fail instead of passing by chance.
    std::exit(1);
  };
  EXPECT_EXIT(parse({"-zz"}), ::testing::ExitedWithCode(2),
              "flag provided but not defined: -zz\nUsage of exit:\n");
  EXPECT_EXIT(parse({"-help"}), ::testing::ExitedWithCode(0), "Usage of exit:\n");
}

// Each bad name has to end the process while it is being defined, before any parsing.
TEST(FlagSetDeathTest, BadDefinitionsAbort) {
  auto define = [](std::string name) {
    FlagSet flags("prog", ErrorHandling::kContinueOnError);
    bool v;
    // Puts "v" in the set first, so that define("v") fails as a duplicate while the other two
    // names fail on their spelling.
    flags.BoolVar(&v, "v", false, "");
    flags.BoolVar(&v, std::move(name), false, "");
  };
  // The duplicate message begins with the set's name, here "prog"; the patterns for the two
  // spelling errors expect just the quoted flag name.
  EXPECT_DEATH(define("v"), "prog flag redefined: v");
  EXPECT_DEATH(define("-v"), "flag \"-v\" begins with -");
  EXPECT_DEATH(define("a=b"), "flag \"a=b\" contains =");
}

}  // namespace
}  // namespace pelmor::base
