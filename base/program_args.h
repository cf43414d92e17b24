// A program's command line as UTF-8 strings, for the entries: the arguments main receives on
// Linux; on Windows the UTF-16 command line split by CommandLineToArgvW's rules, since main's
// argv there is in the ANSI code page and loses every character outside it.
#pragma once

#include <string>
#include <vector>

namespace pelmor::base {

// The arguments, the program's name first. On Windows it also switches the console's output to
// UTF-8, so that what the program prints reads as it was written.
std::vector<std::string> ProgramArguments(int argc, char** argv);

}  // namespace pelmor::base
