// The QEMU of the install test's release tree: only its name and place matter to the install,
// which never starts it; asked, it says what it is.
#include <iostream>

int main() {
  std::cout << "QEMU emulator stand-in of the install test\n";
  return 0;
}
