// The six-digit codes a joining browser shows and a trusted device types in.
#pragma once

#include <functional>
#include <string>

#include "base/error.h"

namespace pelmor::dashboard {

// Source of random bytes, replaceable in tests.
using RandomSource = std::function<base::Result<std::string>(size_t count)>;

// A number uniform over 0 to 999999 from the cryptographic source, as six digits with leading
// zeros. Draws of 32 bits past the largest multiple of a million are drawn again, so that no
// code is likelier than another.
base::Result<std::string> NewJoinCode();
base::Result<std::string> NewJoinCode(const RandomSource& random);

// The digits 0-9 of `typed`, in order: "123 456" and "123-456" give "123456".
std::string JoinCodeDigits(std::string_view typed);

}  // namespace pelmor::dashboard
