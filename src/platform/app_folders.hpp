#pragma once
// Where the operating system keeps per-user application data. Code asks an AppFolders, so
// tests hand in their own folders.

#include <cstddef>
#include <filesystem>
#include <optional>

#include "base/env.hpp"
#include "base/error.hpp"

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

// Makes `folder` and all beneath it private to this process's user, as the data folder is:
// creates it (0700, with missing parents) when it is missing; then takes every permission of
// group and others off it (links followed) and off each folder and file below it (links
// neither followed nor changed, nor anything of another user). For the program's own folder,
// which the web engine fills with the pages' storage and cache. Answers how many folders and
// files it changed; fails "create_folder_failed:<folder>" when the folder cannot be made.
Result<std::size_t> make_folder_tree_private(const std::filesystem::path& folder);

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
