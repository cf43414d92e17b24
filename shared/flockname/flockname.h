// Flock names: an adjective, a hyphen and an animal ("calm-otter"), what a household's machines
// answer to on the local network.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace pelmor::flockname {

// A fresh name drawn from the system's cryptographic random source.
base::Result<std::string> Generate();

namespace internal {

// 422 adjectives of 3 to 8 letters in alphabetical order; 424 animals of 2 to 8 letters by length,
// then alphabetically.
extern const std::array<std::string_view, 422> kAdjectives;
extern const std::array<std::string_view, 424> kAnimals;

// Gives `count` random bytes.
using RandomSource = std::function<base::Result<std::string>(size_t count)>;

// One word of `words`, drawn uniformly.
base::Result<std::string> pick(std::span<const std::string_view> words, const RandomSource& random);

}  // namespace internal

}  // namespace pelmor::flockname
