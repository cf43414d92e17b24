// The console modes of the debug shell's raw terminal on Windows, which has no stty: the save,
// switch and restore of rawMode work on the console's input and output modes instead.
#pragma once

#include <cstdint>

namespace pelmor::cli::internal {

// Input as `stty raw -echo` leaves it: keys arrive as VT sequences, with no line editing, no
// echo, and Ctrl-C as a byte for the guest rather than a signal for us.
uint32_t rawInputMode(uint32_t mode);
// Output that interprets the VT sequences the guest's shell writes.
uint32_t rawOutputMode(uint32_t mode);

}  // namespace pelmor::cli::internal
