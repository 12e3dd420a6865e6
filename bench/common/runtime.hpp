#pragma once
// A desktop service runtime over a data folder of the benchmark's own, assembled as the program
// assembles it: the workspace database, the asset tree, the package registry and a session that
// reaches no service, with the desktop's client registered.

#include <filesystem>
#include <memory>
#include <string>

#include "net/blocking.hpp"

namespace pelm::service {
class DesktopServiceRuntime;
}  // namespace pelm::service

namespace pelm::bench {

struct BenchRuntime {
  std::shared_ptr<service::DesktopServiceRuntime> runtime;
  std::string client;
};

// The database, the asset tree ("assets"), the registry ("packages/registry.json") and the SDK
// folder ("pelm-sdk") in `data_dir`; blocking steps run on `blocking`, which must outlive the
// runtime. A part that does not open ends the process with a line that names it.
BenchRuntime open_bench_runtime(const std::filesystem::path& data_dir, net::BlockingPool& blocking);

}  // namespace pelm::bench
