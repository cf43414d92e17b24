/*
 * Wraps a flag set so that a verb gets parse failures back as false, with the complaints on its
 * own error stream.
 */
#include "agent/cli/options.h"

#include <cstdlib>

#include "agent/cli/submit.h"

namespace pelmor::cli {

// Continuing on error lets the verb itself return 2 instead of the parser ending the process.
Options::Options(std::string name, std::ostream& err)
    : set_(std::move(name), base::ErrorHandling::kContinueOnError) {
  set_.SetOutput(&err);
}

void Options::Sock(std::string* sock, std::string help) {
  set_.StringVar(sock, "sock", sockDefault(), std::move(help));
}

bool Options::Parse(const std::vector<std::string>& words) { return set_.Parse(words).has_value(); }

std::string envOr(const char* name, std::string fallback) {
  const char* value = std::getenv(name);
  // The null test must come first, since the second test reads through the pointer.
  if (value == nullptr || *value == '\0') return fallback;
  return value;
}

}  // namespace pelmor::cli
