#include <iostream>

#include "base/allocator.hpp"
#include "base/files.hpp"

int main() {
  // Before any thread starts: the allocator's settings hold for the whole process.
  (void)pelm::allocator::configure_process_allocator();
  // A lowered file-size limit fails the write that passes it instead of killing the process.
  pelm::files::ignore_file_size_signal();
  std::cerr << "pelm-desktop: the desktop shell is not built yet\n";
  return 1;
}
