// Boost.URL compiled into the program: Debian ships no mingw build of it.
#include <boost/url/src.hpp>
