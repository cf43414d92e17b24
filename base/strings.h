// Go's string helpers that the Go texts lean on (package strings, bufio.ScanLines).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace pelmor::base {

// s without leading and trailing white space as Go's unicode.IsSpace has it (the ASCII set,
// U+0085, U+00A0 and the rest of Unicode's White_Space). The result is a view into s.
std::string_view TrimSpace(std::string_view s);

// The runs of non-white-space in s, as Go's strings.Fields; empty when s is all white space.
std::vector<std::string> Fields(std::string_view s);

// s cut around every sep, as Go's strings.Split: n separators give n+1 parts, "" gives {""};
// an empty sep cuts after each UTF-8 sequence.
std::vector<std::string> Split(std::string_view s, std::string_view sep);

// The parts joined with sep between them, as Go's strings.Join.
std::string Join(const std::vector<std::string>& parts, std::string_view sep);

// `line` without the one "\r" that may end it, as Go's bufio.ScanLines drops it from each line.
std::string_view DropCR(std::string_view line);

// The lines of s as Go's bufio.Scanner reads them: split at "\n", one "\r" before it dropped,
// and no empty last line for a final "\n".
std::vector<std::string> SplitLines(std::string_view s);

}  // namespace pelmor::base
