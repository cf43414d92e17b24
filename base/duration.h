// Durations in Go's text form: "1h0m0s", "2m15s", "1.5s", "250ms".
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"

namespace pelmor::base {

// Exactly Go's time.Duration.String.
std::string FormatDuration(Duration d);

// Go's time.Duration.Round: `d` to the nearest multiple of `m`, halves away from zero; `d`
// itself when `m` is not positive.
Duration RoundDuration(Duration d, Duration m);

// Exactly Go's time.ParseDuration: a signed sequence of decimal numbers with optional fractions
// and units ns, us (µs, μs), ms, s, m, h; its error texts included.
Result<Duration> ParseDuration(std::string_view s);

}  // namespace pelmor::base
