#pragma once
// The service router in the benchmark's own process: a desktop service runtime over a scratch
// data folder, for the baselines that the page's figures are compared with. Owned by one
// thread.

#include <memory>
#include <optional>
#include <string_view>

#include "json/value_fwd.hpp"

namespace pelm::bench {

class ScratchService {
 public:
  // Starts the runtime on a fresh folder under the temporary folder (named after `name`); null,
  // with the reason on standard error, when it cannot.
  static std::unique_ptr<ScratchService> start(std::string_view name);
  ~ScratchService();  // stops the runtime and removes the folder
  ScratchService(const ScratchService&) = delete;
  ScratchService& operator=(const ScratchService&) = delete;

  // The command through the router's value entry, as the desktop's own client; the answer, or
  // null with the error on standard error.
  std::optional<json::Value> invoke(std::string_view command, json::Value payload);

 private:
  struct Impl;
  explicit ScratchService(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace pelm::bench
