// Checks that a cost grows linearly with its input, on a machine whose load comes and goes.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <functional>

namespace pelmor::testing {

// Times `seconds(size)` for 1 MiB and for 8 MiB, each its fastest of seven runs taken in turn with
// the other's, so that both meet the same load (a loaded machine only ever adds time to a run).
// One pass over the input makes 8 MiB cost eight times 1 MiB; a rescan per piece makes it cost
// sixty-four times. The check sits at four times linear, halfway between the two: a long run is
// the likelier to be cut into by a busy machine (seen under Wine at a load of 60), and a rescan
// still lands twice past it.
inline void ExpectLinearTime(const std::function<double(std::size_t)>& seconds) {
  constexpr std::size_t kSmall = 1 << 20;
  constexpr std::size_t kLarge = 8 << 20;
  seconds(kSmall);  // warm up
  double small = 1e9;
  double large = 1e9;
  for (int round = 0; round < 7; ++round) {
    small = std::min(small, seconds(kSmall));
    large = std::min(large, seconds(kLarge));
  }
  EXPECT_LT(large, 4 * 8 * small + 0.01) << "1 MiB: " << small << " s, 8 MiB: " << large << " s";
}

}  // namespace pelmor::testing
