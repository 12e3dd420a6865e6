#pragma once
// The single-instance guard: the first start of the program claims the instance; a later start
// hands its arguments and working folder to the first and ends. The Linux guard (a Unix socket
// checked by peer uid) is in platform/gtk; the double in application_double.hpp.
//
// Thread safety: implementations may be shared between threads.

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace pelm::platform {

struct SecondStart {
  std::vector<std::string> args;  // the program path first
  std::filesystem::path working_folder;
  friend bool operator==(const SecondStart&, const SecondStart&) = default;
};

// Called in the first instance for every later start, on a thread of the guard's own (not the
// UI thread): schedule UI work with Application::post_to_ui. Answers whether the first
// instance took the start; one that is ending takes none, and the later start then waits for
// the instance to be free and runs itself.
using SecondStartHandler = std::function<bool(SecondStart start)>;

class SingleInstanceGuard {
 public:
  enum class Role {
    Primary,  // this process holds the instance; `on_second_start` hears of later starts
    Handed,   // another process holds it and has taken `self`; this process should end
    // Another process holds it; `self` was too large to hand over, so it was told of a start
    // without arguments (it brings its window forward); this process should end.
    HandedWithoutArguments,
  };

  virtual ~SingleInstanceGuard() = default;
  virtual Result<Role> claim(const SecondStart& self, SecondStartHandler on_second_start) = 0;
};

}  // namespace pelm::platform
