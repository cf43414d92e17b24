// The verbs' option sets: Go's flag grammar, complaints and usage on the verb's error output,
// and exit 2 for anything that does not parse (-h and -help included).
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "base/flags.h"

namespace pelmor::cli {

// The help text of every -sock.
inline constexpr char kSockHelp[] = "the agent's admin socket";
// What a refused permission or an unreachable agent asks of the user.
inline constexpr char kAdminWords[] = "is this terminal running as administrator?";

// An option set named `name` that writes its complaints and usage to `err`.
class Options {
 public:
  Options(std::string name, std::ostream& err);

  base::FlagSet& set() { return set_; }
  // Adds -sock, its default read now.
  void Sock(std::string* sock, std::string help = kSockHelp);
  // Parses `words`; false when they did not parse (the set has complained).
  bool Parse(const std::vector<std::string>& words);
  const std::vector<std::string>& Args() const { return set_.Args(); }

 private:
  base::FlagSet set_;
};

// The value of an environment variable; a set but empty one counts as unset.
std::string envOr(const char* name, std::string fallback);

}  // namespace pelmor::cli
