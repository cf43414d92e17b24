// The command line of a Windows program: Windows hands a program one string, which the program
// splits by CommandLineToArgvW's rules. Built on every system, for the process runner on Windows
// and for the commands the Linux side writes for Windows.
#pragma once

#include <string>
#include <vector>

namespace pelmor::base {

// The command line that CommandLineToArgvW reads back as `args`: the program name quoted when it
// holds a blank or a control character, every other argument escaped, joined by single spaces.
std::string WindowsCommandLine(const std::vector<std::string>& args);

}  // namespace pelmor::base
