#pragma once
// The handle to the service runtime, for the code that only keeps or passes it on: the runtime
// itself is declared here and defined in service/runtime.hpp, which whoever reads its parts
// includes.

#include <memory>
#include <string>

namespace pelm::service {

struct DesktopServiceRuntime;

// The desktop's client id and the shared runtime; the shell keeps one, the control API takes
// counted copies. A plain value: copies share the runtime.
struct DesktopServiceHandle {
  std::string client_id;
  std::shared_ptr<DesktopServiceRuntime> runtime;
};

}  // namespace pelm::service
