#include <iostream>

int main() {
  std::cerr << "pelm-desktop: the desktop shell is not built yet\n";
  return 1;
}
