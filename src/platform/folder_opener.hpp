#pragma once
// Showing a folder to the user in the desktop's file manager: the interface the service uses,
// its Linux implementation and a recording test double.
//
// Thread safety: each opener may be shared between threads; the recording double keeps its
// record behind a mutex.

#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/env.hpp"
#include "base/thread_annotations.hpp"
#include "process/process.hpp"

namespace pelm::platform {

// Implementations may be shared between threads: open() may be called from any thread.
class FolderOpener {
 public:
  virtual ~FolderOpener() = default;
  // Starts the file manager on `folder` without waiting for it. Never fails the caller: a
  // missing or failing opener only means nothing is shown.
  virtual void open(const std::filesystem::path& folder) = 0;
};

// The desktop's own opener of folders and addresses.
inline constexpr std::string_view kXdgOpen = "xdg-open";

// Runs `<program> <folder>` (`program` looked up in the PATH of `environment`) through
// process::DetachedLauncher: an argument vector, a session of its own, standard streams on
// /dev/null, the environment given at construction without our secrets. Children that have
// ended are reaped on the next call and when the opener goes. Thread-safe.
class XdgFolderOpener final : public FolderOpener {
 public:
  XdgFolderOpener(std::string program, env::Environment::Variables environment)
      : program_(std::move(program)), environment_(std::move(environment)) {}

  void open(const std::filesystem::path& folder) override;

  // Reaps the children that have ended and counts the others.
  std::size_t running() { return launcher_.running(); }

 private:
  const std::string program_;
  const env::Environment::Variables environment_;
  process::DetachedLauncher launcher_;  // thread-safe
};

// Test double: keeps every folder it was asked to open. Thread-safe.
class RecordingFolderOpener final : public FolderOpener {
 public:
  void open(const std::filesystem::path& folder) override {
    std::lock_guard lock(mutex_);
    opened_.push_back(folder);
  }
  std::vector<std::filesystem::path> opened() const {
    std::lock_guard lock(mutex_);
    return opened_;
  }

 private:
  mutable Mutex mutex_;
  std::vector<std::filesystem::path> opened_ GUARDED_BY(mutex_);
};

}  // namespace pelm::platform
