#pragma once
// Files: an owner of file descriptors, bounded reads of regular files, whole-file writes that
// are atomic (readers see the old content or the new, never a part), and the fault seam that
// every write of these writers goes through.
//
// Failures of the operating system come back as "<code>:<path>" with the system's text as the
// cause (see pelm::system_error).

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "base/error.hpp"

namespace pelm::files {

inline constexpr std::string_view kReadFailed = "read_file_failed";              // :<path>
inline constexpr std::string_view kFileTooLarge = "file_too_large";              // :<path>
inline constexpr std::string_view kWriteFailed = "write_file_failed";            // :<target>
inline constexpr std::string_view kCreateFailed = "create_file_failed";          // :<path>
inline constexpr std::string_view kCreateFolderFailed = "create_folder_failed";  // :<folder>

// An open file descriptor, closed when its owner goes.
//
// Thread safety: a value; one owner at a time (it may move between threads).
class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) noexcept : fd_(fd) {}
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept;
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() { (void)close(); }

  int get() const { return fd_; }
  bool is_open() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int release() noexcept;
  // Closes now: 0, or the errno of close (the descriptor is gone either way).
  int close() noexcept;

 private:
  int fd_ = -1;
};

// A regular file open for reading, with its size and permission bits at the time it was
// opened. A value, like its FileDescriptor.
struct OpenFile {
  FileDescriptor fd;
  std::uint64_t size = 0;
  mode_t mode = 0;  // permission bits
};

// Opens `path` for reading without blocking (a FIFO or a device cannot hang the open; regular
// files ignore the flag) and refuses anything that is not a regular file, symbolic links
// followed. Fails with "read_file_failed:<path>", the reason in the cause ("Is a directory",
// "not a regular file", or the system's text).
Result<OpenFile> open_regular_file(const std::filesystem::path& path);

// One read(2), repeated while interrupted: bytes read, 0 at the end of the file, -1 with errno.
ssize_t read_some(int fd, char* buffer, std::size_t size);

// The whole content of the regular file `path`, reading at most `max_bytes` + 1 bytes. Fails
// with "file_too_large:<path>" (cause "File too large") when the file holds more than
// `max_bytes`, and with "read_file_failed:<path>" when it cannot be opened or read or is not a
// regular file (see open_regular_file).
Result<std::string> read_file(const std::filesystem::path& path, std::size_t max_bytes);

// Writes all of `bytes` to `fd` through the fault seam, going on after short writes and
// interruptions. Returns 0 or an errno.
int write_all(int fd, std::string_view bytes);

// fsync(2) of `fd` through the fault seam. Returns 0 or an errno.
int sync_file(int fd);

// Flushes a folder's entries, so that a file renamed into it survives a crash. Best effort:
// some file systems refuse fsync on folders.
void sync_folder(const std::filesystem::path& folder);

// The modes of what the program makes: folders and files that only the user may enter or
// read (less the umask, which can only narrow them further).
inline constexpr mode_t kPrivateFolderMode = 0700;
inline constexpr mode_t kPrivateFileMode = 0600;

// Creates `folder` with every missing parent, each new folder with kPrivateFolderMode; folders
// that exist keep their mode. Fails with "create_folder_failed:<folder>".
Result<void> create_folders(const std::filesystem::path& folder);
// The same with the system's error in `ec` (cleared on success), as std::filesystem reports it.
void create_folders(const std::filesystem::path& folder, std::error_code& ec);

// Takes every permission of group and others off `folder` (a folder, links followed) when it
// belongs to this process's user and grants any: 0755 becomes 0700. Answers the mode it had
// when it changed it; none when there was nothing to do or it could not (a folder of another
// user, no such folder, a failed chmod). Files below it are left as they are.
std::optional<mode_t> make_folder_private(const std::filesystem::path& folder);

// Whether `name` is one that this program's temporary files get: the writers' own
// ".<target>.tmp-<16 hex digits>", the session's "<stem>.tmp-<process id>-<16 hex digits>",
// and the asset store's ".<prefix>-<16 hex digits>.tmp". Nothing else matches.
bool is_temporary_name(std::string_view name);

// Whether a whole-file write is flushed to disk before it counts as done. Either way the file
// is renamed into place whole, so readers (and the file after a crash) hold the old content or
// the new, never a part; an unflushed write may be lost in a crash, which suits files that are
// only copies of something kept elsewhere (caches).
enum class Durability : std::uint8_t {
  kFlushed,    // the file and its folder's entry are flushed before the write returns
  kUnflushed,  // left to the system's own write-back
};

// A new file under a unique temporary name in its folder, to be moved to its final name once
// written whole. A temporary that is never moved is removed when its owner goes, so a failed
// write leaves nothing behind.
//
// Thread safety: a value; one owner at a time (it may move between threads).
class TemporaryFile {
 public:
  // Creates "<prefix><16 random hex digits><suffix>" in `folder`, exclusively, with `mode`
  // (less the umask). Fails with "create_file_failed:<path tried>".
  static Result<TemporaryFile> create(const std::filesystem::path& folder, std::string_view prefix,
                                      std::string_view suffix, mode_t mode = kPrivateFileMode);

  TemporaryFile(TemporaryFile&& other) noexcept;
  TemporaryFile& operator=(TemporaryFile&& other) noexcept;
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  ~TemporaryFile() { discard(); }

  const std::filesystem::path& path() const { return path_; }
  int fd() const { return fd_.get(); }

  // write_all to the file: 0 or an errno.
  int write(std::string_view bytes) { return write_all(fd_.get(), bytes); }
  // Flushes the file to disk (unless kUnflushed) and closes it: 0 or an errno.
  int finish(Durability durability = Durability::kFlushed);
  // Renames the finished file over `target` and flushes the folder (unless kUnflushed): 0 or
  // an errno.
  int replace(const std::filesystem::path& target, Durability durability = Durability::kFlushed);
  // Renames the finished file to `target` unless something of that name exists (EEXIST then)
  // and flushes the folder: 0 or an errno.
  int place_new(const std::filesystem::path& target);
  // Closes and removes the file now, unless it was moved.
  void discard() noexcept;

 private:
  TemporaryFile(std::filesystem::path path, FileDescriptor fd)
      : path_(std::move(path)), fd_(std::move(fd)) {}
  int moved(int rename_result, const std::filesystem::path& target,
            Durability durability = Durability::kFlushed);

  std::filesystem::path path_;
  FileDescriptor fd_;
  bool pending_ = true;  // false once moved or removed
};

// Writes `bytes` to a new temporary file beside `target` (".<name>.tmp-<random>", created
// exclusively with the target's current permission bits, or kPrivateFileMode for a new
// file), flushes it to disk (unless kUnflushed), then renames it over `target`. On any failure
// the temporary is removed and `target` is left as it was. Fails with
// "write_file_failed:<target>", the reason in the cause.
Result<void> write_file_atomic(const std::filesystem::path& target, std::string_view bytes,
                               Durability durability = Durability::kFlushed);
// The same with the content given as consecutive pieces, for documents assembled from parts
// that are kept apart.
Result<void> write_file_atomic(const std::filesystem::path& target,
                               std::span<const std::string_view> pieces,
                               Durability durability = Durability::kFlushed);

// Copies the regular file `source` to `target` under a temporary name beside it, with the
// source's permission bits for the user and none for anybody else, and moves it into place unless
// something of that name appeared meanwhile. Fails with "write_file_failed:<target>" (cause: the
// reason, "File exists" for a target that exists), or with open_regular_file's error for the
// source; nothing is left behind.
Result<void> copy_file_new(const std::filesystem::path& source,
                           const std::filesystem::path& target);

// The file-fault seam: every write and flush of the writers above (write_all and sync_file)
// goes through the installed seam. None is installed in production; tests install one to
// inject short writes and failures (ENOSPC, EIO...).
//
// Thread safety: install_write_seam may be called from any thread; a seam must stay alive and
// be safe to call from every writing thread for as long as it is installed.
class WriteSeam {
 public:
  virtual ~WriteSeam() = default;
  // As write(2): bytes written (possibly fewer than `size`), or -1 with errno set.
  virtual ssize_t write(int fd, const void* data, std::size_t size) = 0;
  // As fsync(2).
  virtual int fsync(int fd) = 0;
};

// Installs `seam` for the whole process (null: the system calls); answers the one replaced.
WriteSeam* install_write_seam(WriteSeam* seam);

// Makes a write beyond the file-size limit (RLIMIT_FSIZE) fail with EFBIG, which the writers
// report as an error, instead of killing the process with SIGXFSZ. Called once at start-up.
void ignore_file_size_signal();

}  // namespace pelm::files
