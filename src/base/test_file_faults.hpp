#pragma once
// Test support: faults injected into the file writers through files::WriteSeam (short writes,
// a full disk, I/O errors on write or on flush), and the table of them that every writer's tests
// go through.

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/files.hpp"
#include "base/thread_annotations.hpp"

namespace pelm::files {

// One kind of fault. A value.
struct FileFault {
  std::string name;
  std::size_t max_write = 0;                // each write moves at most this many bytes; 0: all
  std::optional<std::size_t> fail_after{};  // writing past this many bytes in all fails...
  int write_error = 0;                      // ...with this errno
  int fsync_error = 0;                      // every fsync fails with this errno; 0: none
  bool write_succeeds = false;              // whether a writer must still succeed
};

// Short writes must be carried on; the others must fail the write and lose nothing.
inline std::vector<FileFault> standard_file_faults() {
  return {
      {"short writes", 3, std::nullopt, 0, 0, true},
      {"disk full at once", 0, 0, ENOSPC, 0, false},
      {"disk full midway", 5, 10, ENOSPC, 0, false},
      {"I/O error midway", 0, 4, EIO, 0, false},
      {"I/O error on flush", 0, std::nullopt, 0, EIO, false},
  };
}

// Installs itself as the process's write seam for its lifetime, applying `fault` to every write
// and flush (the previous seam comes back afterwards).
//
// Thread safety: may be used by writers on several threads at once (its count has a lock).
class InjectedFileFault final : public WriteSeam {
 public:
  explicit InjectedFileFault(FileFault fault) : fault_(std::move(fault)) {
    previous_ = install_write_seam(this);
  }
  ~InjectedFileFault() override { install_write_seam(previous_); }
  InjectedFileFault(const InjectedFileFault&) = delete;
  InjectedFileFault& operator=(const InjectedFileFault&) = delete;

  ssize_t write(int fd, const void* data, std::size_t size) override {
    std::lock_guard lock(mutex_);  // guards written_
    std::size_t n = size;
    if (fault_.max_write > 0) n = std::min(n, fault_.max_write);
    if (fault_.fail_after) {
      n = std::min(n, *fault_.fail_after - std::min(written_, *fault_.fail_after));
      if (n == 0) {
        errno = fault_.write_error;
        return -1;
      }
    }
    const ssize_t done = ::write(fd, data, n);
    if (done > 0) written_ += static_cast<std::size_t>(done);
    return done;
  }

  int fsync(int fd) override {
    if (fault_.fsync_error != 0) {
      errno = fault_.fsync_error;
      return -1;
    }
    return ::fsync(fd);
  }

 private:
  const FileFault fault_;
  WriteSeam* previous_ = nullptr;
  Mutex mutex_;
  std::size_t written_ GUARDED_BY(mutex_) = 0;
};

}  // namespace pelm::files
