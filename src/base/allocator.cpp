/*
 * Caps glibc's arena count through mallopt, which returns 1 on success.
 */
#include "base/allocator.hpp"

#include <malloc.h>

namespace pelm::allocator {

bool configure_process_allocator() {
  return ::mallopt(M_ARENA_MAX, kMaxArenas) == 1;
}

}  // namespace pelm::allocator
