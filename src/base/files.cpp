#include "base/files.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/ids.hpp"

namespace pelm::files {
namespace {

namespace fs = std::filesystem;

std::string describe_errno(std::string_view step, const fs::path& path, int error) {
  std::string out(step);
  out.append(" ");
  out.append(path.string());
  out.append(": ");
  out.append(std::system_category().message(error));
  return out;
}

Error write_error(const fs::path& target, std::string reason) {
  return Error("write_file_failed:" + target.string(), Error(std::move(reason)));
}

Error read_error(const fs::path& path, std::string reason) {
  return Error("read_file_failed:" + path.string(), Error(std::move(reason)));
}

int open_retrying(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

// Writes all of `bytes`, going on after short writes and interruptions. Returns 0 or an errno.
int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

void sync_folder(const fs::path& folder) {
  const int fd = open_retrying(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

Result<void> write_file_atomic(const fs::path& target, std::string_view bytes) {
  const fs::path name = target.filename();
  if (name.empty() || name == "." || name == "..") {
    return fail(write_error(target, "not a file name"));
  }
  const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");

  // Keep the permission bits of the file being replaced.
  mode_t mode = 0644;
  bool keep_mode = false;
  struct stat existing {};
  if (::stat(target.c_str(), &existing) == 0 && S_ISREG(existing.st_mode)) {
    mode = existing.st_mode & 07777;
    keep_mode = true;
  }

  fs::path temporary;
  int fd = -1;
  for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
    std::string temporary_name = ".";
    temporary_name += name.string();
    temporary_name += ".tmp-";
    temporary_name += ids::hex32().substr(0, 16);
    temporary = folder / temporary_name;
    fd = open_retrying(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return fail(write_error(target, describe_errno("create", temporary, errno)));

  int error = 0;
  std::string_view step;
  if (keep_mode && ::fchmod(fd, mode) != 0) {  // the umask may have narrowed the bits
    error = errno;
    step = "chmod";
  } else if ((error = write_all(fd, bytes)) != 0) {
    step = "write";
  } else if (::fsync(fd) != 0) {
    error = errno;
    step = "fsync";
  }
  if (::close(fd) != 0 && error == 0) {
    error = errno;
    step = "close";
  }
  if (error == 0 && ::rename(temporary.c_str(), target.c_str()) != 0) {
    error = errno;
    step = "rename";
  }
  if (error != 0) {
    ::unlink(temporary.c_str());
    return fail(write_error(target, describe_errno(step, temporary, error)));
  }
  sync_folder(folder);
  return {};
}

Result<std::string> read_file(const fs::path& path, std::size_t max_bytes) {
  const int fd = open_retrying(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(read_error(path, describe_errno("open", path, errno)));

  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  const auto too_large = [&] {
    return fail(Error("file_too_large:" + path.string(),
                      Error("larger than " + std::to_string(max_bytes) + " bytes")));
  };

  struct stat info {};
  if (::fstat(fd, &info) != 0) return fail(read_error(path, describe_errno("stat", path, errno)));
  if (S_ISDIR(info.st_mode)) return fail(read_error(path, "is a directory"));
  const bool regular = S_ISREG(info.st_mode);
  if (regular && static_cast<std::uintmax_t>(info.st_size) > max_bytes) return too_large();

  // Reading one byte past the limit tells a file of exactly max_bytes from a larger one (and
  // catches a file that grew since fstat, or one that has no size, such as a pipe).
  const std::size_t limit =
      max_bytes == std::numeric_limits<std::size_t>::max() ? max_bytes : max_bytes + 1;
  constexpr std::size_t kStep = 64 * 1024;
  std::string content;
  content.resize(std::min(limit, regular ? static_cast<std::size_t>(info.st_size) + 1 : kStep));
  std::size_t total = 0;
  while (total < limit) {
    if (total == content.size()) {
      content.resize(std::min(limit, std::max(content.size() * 2, kStep)));
    }
    const ssize_t n = ::read(fd, content.data() + total, content.size() - total);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(read_error(path, describe_errno("read", path, errno)));
    }
    if (n == 0) break;
    total += static_cast<std::size_t>(n);
  }
  if (total > max_bytes) return too_large();
  content.resize(total);
  return content;
}

}  // namespace pelm::files
