#pragma once
// The process's limit on open file descriptors.

#include <cstdint>

namespace pelm::limits {

// Raises the soft limit on open descriptors to the hard one (a desktop session's soft limit is
// often 1,024, while its hard limit is far higher), so that a burst of connections or open
// files does not leave the program unable to open its own files. Returns the soft limit in
// force afterwards; when the limit cannot be read or raised, it is left as it was.
std::uint64_t raise_descriptor_limit();

}  // namespace pelm::limits
