#pragma once
// Where the operating system keeps per-user application data. Code asks an AppFolders, so
// tests hand in their own folders.

#include <filesystem>
#include <optional>

#include "base/env.hpp"

namespace pelm::platform {

// Implementations say whether they may be shared between threads.
class AppFolders {
 public:
  virtual ~AppFolders() = default;
  // The local application data folder; none when it cannot be determined.
  virtual std::optional<std::filesystem::path> local_app_data() const = 0;
};

// The XDG base directories: $XDG_DATA_HOME, else $HOME/.local/share. A value that is empty or
// not an absolute path is ignored, as the XDG rules ask. Immutable: may be shared between
// threads.
class XdgAppFolders final : public AppFolders {
 public:
  explicit XdgAppFolders(env::Environment environment) : environment_(std::move(environment)) {}
  std::optional<std::filesystem::path> local_app_data() const override;

 private:
  env::Environment environment_;
};

// Test double: answers the folder it was given and counts the questions. For one thread.
class FixedAppFolders final : public AppFolders {
 public:
  explicit FixedAppFolders(std::optional<std::filesystem::path> folder)
      : folder_(std::move(folder)) {}
  std::optional<std::filesystem::path> local_app_data() const override {
    ++calls_;
    return folder_;
  }
  int calls() const { return calls_; }

 private:
  std::optional<std::filesystem::path> folder_;
  mutable int calls_ = 0;
};

}  // namespace pelm::platform
