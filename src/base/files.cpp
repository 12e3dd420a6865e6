/*
 * Reads regular files within a size limit and writes whole files by way of a temporary one. A
 * write creates the temporary beside its target, fills it, finishes it (flush and close) and only
 * then renames it, so the final name never shows partial content. Until the rename succeeds the
 * temporary's owner deletes it on destruction, which is why the writers can return early without
 * cleaning up. Low-level steps hand back errno values as plain ints; the outer functions turn them
 * into errors that name the path.
 */
#include "base/files.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <limits>
#include <system_error>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/ids.hpp"

namespace pelm::files {
namespace {

namespace fs = std::filesystem;

// Shared by the whole process without a lock. The exchange that installs a seam and the acquire
// loads in the writers pair up, so a writer that sees the pointer also sees the object set up
// behind it.
std::atomic<WriteSeam*> installed_seam{nullptr};

int open_retrying(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// lstat looks at the name itself, so a symbolic link counts as existing even when it points
// nowhere.
bool exists_unfollowed(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

// A bare name such as "notes.txt" has an empty parent path, which could not be opened as a folder;
// "." stands in for it.
fs::path folder_of(const fs::path& path) {
  return path.has_parent_path() ? path.parent_path() : fs::path(".");
}

// The temporary name prefix of a file written beside `target`: ".<name>.tmp-".
std::string temporary_prefix(const fs::path& target) {
  std::string prefix = ".";
  prefix += target.filename().string();
  prefix += ".tmp-";
  return prefix;
}

// "a/" has an empty last part, and "." and ".." name folders, so none of them can be the target of
// a file write.
bool is_file_name(const fs::path& target) {
  const fs::path name = target.filename();
  return !name.empty() && name != "." && name != "..";
}

Error not_a_file_name(const fs::path& target) {
  return Error(Error::with_detail(kWriteFailed, target.string()).message(),
               Error("not a file name"));
}

}  // namespace

// ---- FileDescriptor ----

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
  // On self-assignment, close() would drop the descriptor before release() could hand it over.
  if (this != &other) {
    (void)close();
    fd_ = other.release();
  }
  return *this;
}

int FileDescriptor::release() noexcept {
  return std::exchange(fd_, -1);
}

int FileDescriptor::close() noexcept {
  // fd_ becomes -1 before the system call, so a second close() or the destructor cannot close a
  // number that was since given to another file.
  if (fd_ < 0) return 0;
  // Linux releases the descriptor even when close fails (EINTR included): never retry.
  return ::close(std::exchange(fd_, -1)) == 0 ? 0 : errno;
}

// ---- reading ----

Result<OpenFile> open_regular_file(const fs::path& path) {
  FileDescriptor fd(open_retrying(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd.is_open()) return fail(system_error(kReadFailed, path, errno));
  struct stat info {};
  // Asking the descriptor rather than the path makes type, size and mode describe the file that
  // was really opened, even if the path is replaced meanwhile.
  if (::fstat(fd.get(), &info) != 0) return fail(system_error(kReadFailed, path, errno));
  // Opening a folder read-only succeeds, so it has to be refused here.
  if (S_ISDIR(info.st_mode)) return fail(system_error(kReadFailed, path, EISDIR));
  if (!S_ISREG(info.st_mode)) {
    return fail(Error(Error::with_detail(kReadFailed, path.string()).message(),
                      Error("not a regular file")));
  }
  return OpenFile{std::move(fd), static_cast<std::uint64_t>(info.st_size),
                  static_cast<mode_t>(info.st_mode & 07777)};
}

ssize_t read_some(int fd, char* buffer, std::size_t size) {
  ssize_t n;
  do {
    n = ::read(fd, buffer, size);
  } while (n < 0 && errno == EINTR);
  return n;
}

Result<std::string> read_file(const fs::path& path, std::size_t max_bytes) {
  auto file = open_regular_file(path);
  if (!file) return fail_from(file);
  if (file->size > max_bytes) return fail(system_error(kFileTooLarge, path, EFBIG));

  // Reading one byte past the limit tells a file of exactly max_bytes from a larger one (and
  // catches a file that grew since it was opened, or one that tells no size, as /proc files).
  const std::size_t limit =
      max_bytes == std::numeric_limits<std::size_t>::max() ? max_bytes : max_bytes + 1;
  constexpr std::size_t kStep = 64 * 1024;
  std::string content;
  // One byte more than the reported size lets the end be seen without growing: a 100-byte file
  // gets a 101-byte buffer, the first read fills 100 and the next one returns 0 into the spare
  // byte. A reported size of 0 starts with 64 KiB instead.
  content.resize(
      std::min(limit, file->size > 0 ? static_cast<std::size_t>(file->size) + 1 : kStep));
  std::size_t total = 0;
  while (total < limit) {
    if (total == content.size()) {
      // Doubles the buffer, but never beyond `limit`, so a file that keeps growing cannot make it
      // exceed the bound.
      content.resize(std::min(limit, std::max(content.size() * 2, kStep)));
    }
    const ssize_t n = read_some(file->fd.get(), content.data() + total, content.size() - total);
    if (n < 0) return fail(system_error(kReadFailed, path, errno));
    if (n == 0) break;
    total += static_cast<std::size_t>(n);
  }
  // With max_bytes 10 the limit is 11: a file that has grown to 12 bytes stops the loop at 11 and
  // fails here, while one of exactly 10 passes.
  if (total > max_bytes) return fail(system_error(kFileTooLarge, path, EFBIG));
  content.resize(total);
  return content;
}

// ---- writing ----

int write_all(int fd, std::string_view bytes) {
  // Loaded once, so a single call uses the same seam for all its pieces even if another is
  // installed meanwhile.
  WriteSeam* const seam = installed_seam.load(std::memory_order_acquire);
  while (!bytes.empty()) {
    const ssize_t n = seam != nullptr ? seam->write(fd, bytes.data(), bytes.size())
                                      : ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;  // no progress: never spin
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

int sync_file(int fd) {
  WriteSeam* const seam = installed_seam.load(std::memory_order_acquire);
  int rc;
  do {
    rc = seam != nullptr ? seam->fsync(fd) : ::fsync(fd);
  } while (rc != 0 && errno == EINTR);
  return rc == 0 ? 0 : errno;
}

void sync_folder(const fs::path& folder) {
  const FileDescriptor fd(open_retrying(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.is_open()) ::fsync(fd.get());
}

void create_folders(const fs::path& folder, std::error_code& ec) {
  ec.clear();
  if (folder.empty()) return;
  // The missing folders from the outermost in, each made 0700 (a folder that exists is left as
  // it is, a link to a folder counts as one).
  fs::path made;
  // "a//b/../c/" normalizes to the parts "a", "c" and an empty one, so "a" and then "a/c" are
  // made. An absolute path begins with "/", which exists already and is passed over by the stat
  // check.
  for (const fs::path& part : folder.lexically_normal()) {
    made = made.empty() ? part : made / part;
    if (part.empty()) continue;  // the trailing separator of "a/b/"
    if (::mkdir(made.c_str(), kPrivateFolderMode) == 0) continue;
    // Saved at once because the stat below may overwrite errno.
    const int error = errno;
    struct stat info {};
    // Folders above ours may refuse a new entry while they exist (read-only mounts, no write
    // permission): only a folder that is really missing counts.
    if (::stat(made.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) continue;
    // EEXIST at this point means that the name is taken by something that is not a folder, so
    // ENOTDIR tells the caller more.
    ec = std::error_code(error == EEXIST ? ENOTDIR : error, std::generic_category());
    return;
  }
}

std::optional<mode_t> make_folder_private(const fs::path& folder) {
  struct stat info {};
  if (::stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return std::nullopt;
  if (info.st_uid != ::geteuid() || (info.st_mode & 077) == 0) return std::nullopt;
  // The answer includes the set-id and sticky bits, so a caller can restore the exact mode. chmod
  // clears only the 077 part: 0755 becomes 0700.
  const mode_t before = info.st_mode & 07777;
  if (::chmod(folder.c_str(), before & ~mode_t{077}) != 0) return std::nullopt;
  return before;
}

namespace {

bool is_random_part(std::string_view text) {
  return text.size() == 16 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

bool is_digits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

bool is_temporary_name(std::string_view name) {
  constexpr std::string_view kMark = ".tmp-";
  constexpr std::string_view kSuffix = ".tmp";
  constexpr std::size_t kRandom = 16;
  // The sum is 22, so the shortest match has 23 characters: a dot, one prefix character, "-", 16
  // digits and ".tmp". The length test comes first and keeps the index arithmetic below in range.
  if (name.size() > kSuffix.size() + kRandom + 2 && name.starts_with('.') &&
      name.ends_with(kSuffix)) {
    // ".<prefix>-<random>.tmp"
    const std::string_view stem = name.substr(0, name.size() - kSuffix.size());
    if (stem[stem.size() - kRandom - 1] == '-' &&
        is_random_part(stem.substr(stem.size() - kRandom)))
      return true;
  }
  // Again 23 is the least: a dot, one target character, ".tmp-" and 16 digits.
  if (name.size() <= kMark.size() + kRandom + 1) return false;
  const std::string_view random = name.substr(name.size() - kRandom);
  if (!is_random_part(random)) return false;
  const std::string_view before = name.substr(0, name.size() - kRandom);
  // ".<target>.tmp-<random>"
  if (name.starts_with('.') && before.ends_with(kMark)) return true;
  // "<stem>.tmp-<process id>-<random>"
  if (!before.ends_with('-')) return false;
  const std::string_view head = before.substr(0, before.size() - 1);
  // For "s.tmp-42-" plus 16 digits, head is "s.tmp-42", the mark is at 1 and "42" is checked as
  // the process id. Searching from the end allows a stem that itself contains ".tmp-"; mark > 0
  // demands a stem that is not empty.
  const auto mark = head.rfind(kMark);
  return mark != std::string_view::npos && mark > 0 && is_digits(head.substr(mark + kMark.size()));
}

Result<void> create_folders(const fs::path& folder) {
  std::error_code ec;
  create_folders(folder, ec);
  if (ec) return fail(system_error(kCreateFolderFailed, folder, ec));
  return {};
}

WriteSeam* install_write_seam(WriteSeam* seam) {
  return installed_seam.exchange(seam, std::memory_order_acq_rel);
}

void ignore_file_size_signal() {
  struct sigaction action {};
  // An ignored signal stays ignored across exec, so programs started later inherit this too.
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGXFSZ, &action, nullptr);
}

// ---- TemporaryFile ----

Result<TemporaryFile> TemporaryFile::create(const fs::path& folder, std::string_view prefix,
                                            std::string_view suffix, mode_t mode) {
  fs::path path;
  int error = 0;
  // Only a name collision is worth another random name; any other error would come back with each
  // new one, so it ends the loop.
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::string name(prefix);
    // is_temporary_name recognizes exactly 16 lowercase hex digits, so a change of this length
    // must be made there as well.
    name.append(ids::hex32(), 0, 16);
    name.append(suffix);
    path = folder / name;
    FileDescriptor fd(open_retrying(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    if (fd.is_open()) return TemporaryFile(std::move(path), std::move(fd));
    error = errno;
    if (error != EEXIST) break;
  }
  return fail(system_error(kCreateFailed, path, error));
}

// The source's pending_ turns false; otherwise its destructor would delete the file that now
// belongs to the new owner.
TemporaryFile::TemporaryFile(TemporaryFile&& other) noexcept
    : path_(std::move(other.path_)),
      fd_(std::move(other.fd_)),
      pending_(std::exchange(other.pending_, false)) {}

TemporaryFile& TemporaryFile::operator=(TemporaryFile&& other) noexcept {
  if (this != &other) {
    // The file held so far is closed, and deleted if still pending, before its path is overwritten
    // and lost.
    discard();
    path_ = std::move(other.path_);
    fd_ = std::move(other.fd_);
    pending_ = std::exchange(other.pending_, false);
  }
  return *this;
}

// The flush needs the open descriptor, so it comes before the close. The file is closed even when
// the flush failed, and the flush error is then the one reported. Nothing can be written
// afterwards.
int TemporaryFile::finish(Durability durability) {
  const int synced = durability == Durability::kFlushed ? sync_file(fd_.get()) : 0;
  const int closed = fd_.close();
  return synced != 0 ? synced : closed;
}

// Shared end of both renames; `rename_result` is 0 or an errno. On failure pending_ stays true, so
// the temporary is still deleted later. The folder is flushed after the rename because the new
// entry is what has to reach the disk.
int TemporaryFile::moved(int rename_result, const fs::path& target, Durability durability) {
  if (rename_result != 0) return rename_result;
  pending_ = false;
  if (durability == Durability::kFlushed) sync_folder(folder_of(target));
  return 0;
}

int TemporaryFile::replace(const fs::path& target, Durability durability) {
  const int rc = ::rename(path_.c_str(), target.c_str());
  return moved(rc == 0 ? 0 : errno, target, durability);
}

int TemporaryFile::place_new(const fs::path& target) {
  int rc = ::renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE);
  int error = rc == 0 ? 0 : errno;
  // These errors say that the kernel or file system lacks the operation. Others, EEXIST among
  // them, are real answers and go straight to the caller.
  if (error == EINVAL || error == ENOSYS || error == EOPNOTSUPP) {
    // A file system without no-replace renames: test, then move.
    if (exists_unfollowed(target)) {
      error = EEXIST;
    } else {
      rc = ::rename(path_.c_str(), target.c_str());
      error = rc == 0 ? 0 : errno;
    }
  }
  return moved(error, target);
}

void TemporaryFile::discard() noexcept {
  (void)fd_.close();
  // After a successful move the old path is no longer ours to delete, which is what pending_
  // guards.
  if (pending_) ::unlink(path_.c_str());
  pending_ = false;
}

// ---- whole files ----

Result<void> write_file_atomic(const fs::path& target, std::string_view bytes,
                               Durability durability) {
  // The span covers the `bytes` parameter itself as its single element, which lives until the call
  // returns.
  return write_file_atomic(target, std::span<const std::string_view>(&bytes, 1), durability);
}

Result<void> write_file_atomic(const fs::path& target, std::span<const std::string_view> pieces,
                               Durability durability) {
  if (!is_file_name(target)) return fail(not_a_file_name(target));

  // Keep the permission bits of the file being replaced; a new file is the user's alone.
  mode_t mode = kPrivateFileMode;
  bool keep_mode = false;
  struct stat existing {};
  if (::stat(target.c_str(), &existing) == 0 && S_ISREG(existing.st_mode)) {
    mode = existing.st_mode & 07777;
    keep_mode = true;
  }

  auto temporary = TemporaryFile::create(folder_of(target), temporary_prefix(target), "", mode);
  if (!temporary) {
    // Gives a three-level chain: write_file_failed with the target, create_file_failed with the
    // temporary's path, then the system's text.
    return fail(std::move(temporary.error())
                    .wrap(Error::with_detail(kWriteFailed, target.string()).message()));
  }
  int error = 0;
  // For a target of mode 0664 and a umask of 022 the temporary starts as 0644; this gives it 0664
  // back before it takes over the name.
  if (keep_mode && ::fchmod(temporary->fd(), mode) != 0) error = errno;  // the umask narrowed it
  for (std::size_t i = 0; error == 0 && i < pieces.size(); ++i) {
    error = temporary->write(pieces[i]);
  }
  // `error` keeps the first failure and each later step is skipped, so a file that was not written
  // and finished completely is never renamed over the target.
  if (error == 0) error = temporary->finish(durability);
  if (error == 0) error = temporary->replace(target, durability);
  if (error != 0) return fail(system_error(kWriteFailed, target, error));
  return {};
}

Result<void> copy_file_new(const fs::path& source, const fs::path& target) {
  if (!is_file_name(target)) return fail(not_a_file_name(target));
  auto input = open_regular_file(source);
  if (!input) return fail_from(input);
  // An early answer that saves copying a large file in vain; place_new checks again at the end,
  // for a target that appeared during the copy.
  if (exists_unfollowed(target)) return fail(system_error(kWriteFailed, target, EEXIST));

  // The copy is the user's alone, whatever the source lets others do.
  const mode_t mode = input->mode & 0700;
  // A read-only source, 0444, gives 0400 here. Writing still works, since the mode given at
  // creation does not restrict the descriptor that creates the file.
  auto temporary = TemporaryFile::create(folder_of(target), temporary_prefix(target), "", mode);
  if (!temporary) {
    return fail(std::move(temporary.error())
                    .wrap(Error::with_detail(kWriteFailed, target.string()).message()));
  }
  constexpr std::uint64_t kMaxBuffer = 1 << 20;
  // The buffer follows the file size between 4 KiB and 1 MiB: 100 bytes get 4096, 10000 get 10001,
  // and a file of many gigabytes is copied in steps of 1 MiB.
  std::vector<char> buffer(
      static_cast<std::size_t>(std::clamp<std::uint64_t>(input->size + 1, 4096, kMaxBuffer)));
  int error = 0;
  while (error == 0) {
    const ssize_t n = read_some(input->fd.get(), buffer.data(), buffer.size());
    // A failed read is reported against the source, unlike the write errors below, which name the
    // target.
    if (n < 0) return fail(system_error(kReadFailed, source, errno));
    if (n == 0) break;
    error = temporary->write(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
  }
  // The umask may have taken bits of the owner as well, so the mode is set again explicitly.
  if (error == 0 && ::fchmod(temporary->fd(), mode) != 0) error = errno;
  if (error == 0) error = temporary->finish();
  if (error == 0) error = temporary->place_new(target);
  if (error != 0) return fail(system_error(kWriteFailed, target, error));
  return {};
}

}  // namespace pelm::files
