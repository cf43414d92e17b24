// Go's quoting of strings, for messages that print a value with %q.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace pelmor::base {

// Exactly Go's strconv.Quote (Go 1.19): a double-quoted string with Go escapes; invalid UTF-8
// bytes as \xNN, control characters as \a \b \f \n \r \t \v or \xNN, runes that Go's
// unicode.IsPrint refuses as \uNNNN or \UNNNNNNNN, printable non-ASCII runes as they are.
std::string Quote(std::string_view s);

// Go's unicode.IsPrint: letters, marks, numbers, punctuation, symbols and the ASCII space.
bool IsPrint(char32_t r);

// A []string printed with %q: ["a" "b"], [] when empty.
std::string QuoteList(const std::vector<std::string>& items);

// The quoting of Go's time package in its error texts (time.ParseDuration, time.Parse): ASCII
// from the space up kept (with \" and \\), every other byte as \xNN.
std::string QuoteTimeValue(std::string_view s);

}  // namespace pelmor::base
