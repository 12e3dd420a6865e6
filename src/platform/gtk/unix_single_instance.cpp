/*
 * Elects one process per folder as the first start and turns the others into senders. claim() vets
 * the folder and tries flock() on a lock file: the winner binds the socket and runs listen_loop()
 * on its own thread, while a loser encodes its start, connects, sends it and reads one answer
 * byte, trying the lock again between tries. The lock, not the socket file, decides who is first.
 * The listening thread reads handler_ and the descriptors without mutex_, so they are set before
 * it starts and closed after it is joined.
 */
#include "platform/gtk/unix_single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "base/files.hpp"

namespace pelm::platform::gtk {
namespace {

constexpr char kAcknowledgement = '1';
constexpr char kEnding = '0';

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Time left until `deadline`, for poll(); 0 once it has passed.
int poll_timeout(std::chrono::steady_clock::time_point deadline) {
  // Rounds down: 1.9 ms left gives 1, 0.4 ms gives 0. With 0, poll() still looks once, so bytes
  // that have already arrived are read even at the deadline.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  return left.count() <= 0 ? 0 : static_cast<int>(left.count());
}

// Reads exactly `size` bytes before `deadline`.
bool read_exactly(int fd, char* out, std::size_t size,
                  std::chrono::steady_clock::time_point deadline) {
  std::size_t done = 0;
  while (done < size) {
    pollfd waiting{fd, POLLIN, 0};
    const int ready = ::poll(&waiting, 1, poll_timeout(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    // The stream may deliver the bytes in pieces. End of file before `size` bytes fails just as a
    // timeout does; a caller that must tell them apart looks at the clock.
    const ssize_t got = ::read(fd, out + done, size - done);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    done += static_cast<std::size_t>(got);
  }
  return true;
}

bool write_all(int fd, std::string_view bytes, std::chrono::steady_clock::time_point deadline) {
  while (!bytes.empty()) {
    pollfd waiting{fd, POLLOUT, 0};
    const int ready = ::poll(&waiting, 1, poll_timeout(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    // Without MSG_NOSIGNAL, a peer that has hung up would raise SIGPIPE, which by default ends the
    // process.
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

// None when the kernel gives no credentials. Callers compare the optional with the expected uid,
// and none equals no uid, so such a peer is refused.
std::optional<uid_t> peer_uid_of(int fd) {
  ucred credentials{};
  socklen_t size = sizeof(credentials);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return std::nullopt;
  return credentials.uid;
}

// The home folder of this process's user from the account database; none when it has none.
std::optional<std::string> account_home() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
      found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] != '/') {
    return std::nullopt;
  }
  return std::string(found->pw_dir);
}

// The folder exists (made 0700 when missing, with any missing parents), is a folder and not a
// link, belongs to this user and lets nobody else in.
Result<void> check_private_folder(const std::filesystem::path& folder) {
  if (folder.has_parent_path()) {
    if (auto parents = files::create_folders(folder.parent_path()); !parents) {
      return fail(parents.error().wrap(
          Error::with_detail(kInstanceFolderFailed, folder.string()).message()));
    }
  }
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return fail(system_error(kInstanceFolderFailed, folder, errno));
  }
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0) {
    return fail(system_error(kInstanceFolderFailed, folder, errno));
  }
  // lstat() does not follow a link, so even a link to a private folder fails S_ISDIR. 077 covers
  // the group and other bits: 0755 & 077 is 055 and refused, 0700 gives 0.
  if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() || (info.st_mode & 077) != 0) {
    return fail(kInstanceFolderUnsafe, folder.string());
  }
  return {};
}

bool fill_address(sockaddr_un& address, const std::filesystem::path& path) {
  address = {};
  address.sun_family = AF_UNIX;
  const std::string& text = path.native();
  // The path needs room for its closing NUL: of the 108 bytes on Linux, 107 are left for
  // characters. A cut path would name another socket.
  if (text.size() >= sizeof(address.sun_path)) return false;
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return true;
}

}  // namespace

std::filesystem::path default_instance_folder(const env::Environment& environment,
                                              std::string_view identifier) {
  const auto absolute = [&environment](std::string_view name) -> std::optional<std::string> {
    auto value = environment.get(name);
    if (!value || !value->starts_with('/')) return std::nullopt;
    return value;
  };
  if (auto runtime = absolute("XDG_RUNTIME_DIR")) {
    return std::filesystem::path(*runtime) / std::string(identifier);
  }
  // Never a shared folder such as /tmp, where another user could make the folder first.
  if (auto cache = absolute("XDG_CACHE_HOME")) {
    return std::filesystem::path(*cache) / std::string(identifier);
  }
  std::optional<std::string> home = absolute("HOME");
  if (!home) home = account_home();
  if (home) return std::filesystem::path(*home) / ".cache" / std::string(identifier);
  return std::filesystem::path("/tmp") /
         (std::string(identifier) + "-" + std::to_string(::geteuid()));
}

// Example: folder "/tmp" with arguments "a" and "" gives a body of 5 + 2 + 1 = 8 bytes behind the
// prefix 08 00 00 00. The bound counts the body without the prefix, as serve() does.
std::optional<std::string> encode_second_start(const SecondStart& start, std::size_t max_bytes) {
  std::string body = start.working_folder.string();
  body.push_back('\0');
  for (const auto& arg : start.args) {
    // NUL is the separator: an argument holding one would arrive as two.
    if (arg.find('\0') != std::string::npos) return std::nullopt;
    body += arg;
    body.push_back('\0');
  }
  if (body.size() > max_bytes || body.size() > UINT32_MAX) return std::nullopt;
  const auto size = static_cast<std::uint32_t>(body.size());
  std::string message(4, '\0');
  for (int i = 0; i < 4; ++i)
    message[i] = static_cast<char>((size >> (8 * i)) & 0xff);
  return message + body;
}

std::optional<SecondStart> decode_second_start(std::string_view body) {
  if (body.empty() || body.back() != '\0') return std::nullopt;
  SecondStart start;
  bool folder = true;
  while (!body.empty()) {
    // The closing NUL checked above makes find() succeed on each pass, so `end + 1` stays within
    // the body. Two NULs in a row give an empty argument.
    const auto end = body.find('\0');
    std::string part(body.substr(0, end));
    body.remove_prefix(end + 1);
    if (folder) {
      start.working_folder = std::move(part);
      folder = false;
    } else {
      start.args.push_back(std::move(part));
    }
  }
  return start;
}

UnixSingleInstance::UnixSingleInstance(UnixSingleInstanceSettings settings)
    : settings_(std::move(settings)) {}

// Order matters: the thread uses the descriptors, so it is joined before they close, and the
// socket file is removed while the lock is still held, or it could already be the next first
// start's. The join waits for a start being served, so the guard must not be destroyed from its
// own handler.
UnixSingleInstance::~UnixSingleInstance() {
  if (listener_.joinable()) {
    const char stop = 0;
    [[maybe_unused]] const auto written = ::write(wake_fds_[1], &stop, 1);
    listener_.join();
  }
  if (listen_fd_ >= 0) ::unlink((settings_.folder / "instance.sock").c_str());
  close_fd(listen_fd_);
  close_fd(wake_fds_[0]);
  close_fd(wake_fds_[1]);
  close_fd(lock_fd_);  // releases the lock
}

Result<SingleInstanceGuard::Role> UnixSingleInstance::become_primary(
    int lock_fd, SecondStartHandler& on_second_start) {
  const auto socket_path = settings_.folder / "instance.sock";
  sockaddr_un address{};
  if (!fill_address(address, socket_path)) {
    ::close(lock_fd);
    return fail(kInstanceSocketFailed, socket_path.string());
  }
  lock_fd_ = lock_fd;
  ::unlink(socket_path.c_str());  // left by a first start that ended without cleaning up
  listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // chmod() comes before listen(): until then connections are refused, so nobody gets in under the
  // mode bind() gave. The chain stops at the first failure, whose errno is saved before close()
  // can change it.
  if (listen_fd_ < 0 ||
      ::bind(listen_fd_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
      ::chmod(socket_path.c_str(), 0600) != 0 || ::listen(listen_fd_, 16) != 0 ||
      ::pipe2(wake_fds_, O_CLOEXEC) != 0) {
    const int error = errno;
    close_fd(listen_fd_);
    return fail(system_error(kInstanceSocketFailed, socket_path, error));
  }
  claimed_ = true;
  handler_ = std::move(on_second_start);
  listener_ = std::thread([this] { listen_loop(); });
  return Role::Primary;
}

// A role or an error ends claim(). None means another try later: `lock_fd` is still open and
// `on_second_start` has not been moved from, so both can be passed again.
std::optional<Result<SingleInstanceGuard::Role>> UnixSingleInstance::take_lock(
    int lock_fd, SecondStartHandler& on_second_start) {
  if (::flock(lock_fd, LOCK_EX | LOCK_NB) == 0) return become_primary(lock_fd, on_second_start);
  const int error = errno;
  if (error == EWOULDBLOCK) return std::nullopt;
  ::close(lock_fd);
  return fail(system_error(kInstanceLockFailed, settings_.folder / "instance.lock", error));
}

Result<SingleInstanceGuard::Role> UnixSingleInstance::claim(const SecondStart& self,
                                                            SecondStartHandler on_second_start) {
  // Held through the whole wait, so a second claim() on this guard blocks until the first is done.
  // The listening thread does not take this mutex.
  std::lock_guard lock(mutex_);
  if (claimed_) return fail(std::string(kInstanceAlreadyClaimed));
  if (auto safe = check_private_folder(settings_.folder); !safe) return fail_from(safe);
  const auto lock_path = settings_.folder / "instance.lock";
  const auto socket_path = settings_.folder / "instance.sock";
  sockaddr_un address{};
  if (!fill_address(address, socket_path)) return fail(kInstanceSocketFailed, socket_path.string());

  // O_CLOEXEC matters for the lock itself: flock() belongs to the open file, so a child program
  // that inherited it would keep the instance taken after this process ended. O_NOFOLLOW refuses a
  // link in place of the file.
  int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock_fd < 0) return fail(system_error(kInstanceLockFailed, lock_path, errno));
  if (auto taken = take_lock(lock_fd, on_second_start)) return std::move(*taken);

  // A later start: hand `self` over; when it is too large, a start without its arguments, so
  // that the first start still comes forward.
  Role handed_as = Role::Handed;
  auto message = encode_second_start(self, settings_.max_message_bytes);
  if (!message) {
    handed_as = Role::HandedWithoutArguments;
    message = encode_second_start({{}, self.working_folder}, settings_.max_message_bytes);
  }
  // An empty start is a body of one NUL byte, so this fails only when the bound is 0.
  if (!message) message = encode_second_start({}, settings_.max_message_bytes);
  if (!message) {
    ::close(lock_fd);
    return fail(kInstanceHandOverFailed, "message bound too small");
  }
  const auto now = std::chrono::steady_clock::now();
  // A first start that does not listen yet is waited for `patience`; one that said it is
  // ending, for `ending_patience`: either way, the lock is tried again between two tries.
  auto deadline = now + settings_.patience;
  const auto ending_deadline = now + std::max(settings_.patience, settings_.ending_patience);
  const auto expected = settings_.peer_uid.value_or(::geteuid());
  while (true) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      const int error = errno;
      ::close(lock_fd);
      return fail(system_error(kInstanceHandOverFailed, socket_path, error));
    }
    char answer = 0;
    bool answered = false;
    bool hung_up = false;  // by the first start (or its end), before it answered
    int connect_error = 0;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
      connect_error = errno;
    } else if (peer_uid_of(fd) != expected) {
      ::close(fd);
      ::close(lock_fd);
      return fail(kInstanceHandOverFailed, socket_path.string());
    } else {
      const auto bytes_deadline = std::chrono::steady_clock::now() + settings_.patience;
      answered =
          write_all(fd, *message, bytes_deadline) && read_exactly(fd, &answer, 1, bytes_deadline);
      // A failed exchange with time left means the other side closed; silence would have used the
      // time up. With 5000 ms of patience, a drop after 3 ms is retried, while 5000 ms of silence
      // is an error.
      hung_up = !answered && std::chrono::steady_clock::now() < bytes_deadline;
    }
    ::close(fd);
    if (answered && answer == kAcknowledgement) {
      ::close(lock_fd);
      claimed_ = true;
      return handed_as;
    }
    const bool ending = answered && answer == kEnding;
    // The first start holds the lock but may not listen yet, or no longer does (a connection
    // it had not taken when it stopped listening is dropped unanswered).
    const bool not_listening = hung_up || connect_error == ENOENT ||
                               connect_error == ECONNREFUSED || connect_error == EAGAIN;
    // Stays raised on later tries, because the first start stops listening before it frees the
    // lock. Both limits count from the same `now`: with 5 s and 30 s, "ending" heard after 4 s
    // leaves 26 s.
    if (ending) deadline = ending_deadline;
    if ((!ending && !not_listening) || std::chrono::steady_clock::now() >= deadline) {
      ::close(lock_fd);
      if (connect_error != 0)
        return fail(system_error(kInstanceHandOverFailed, socket_path, connect_error));
      return fail(kInstanceHandOverFailed, socket_path.string());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (auto taken = take_lock(lock_fd, on_second_start)) return std::move(*taken);
  }
}

void UnixSingleInstance::listen_loop() {
  while (true) {
    pollfd waiting[2] = {{listen_fd_, POLLIN, 0}, {wake_fds_[0], POLLIN, 0}};
    const int ready = ::poll(waiting, 2, -1);
    if (ready < 0 && errno == EINTR) continue;
    // The wake pipe is looked at before the socket, so a stop wins over waiting connections; these
    // are dropped and their senders try again.
    if (ready < 0 || waiting[1].revents != 0) return;
    const int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    serve(client);
    ::close(client);
  }
}

void UnixSingleInstance::serve(int client) {
  const auto expected = settings_.peer_uid.value_or(::geteuid());
  if (peer_uid_of(client) != expected) return;
  // One limit covers prefix, body and the handler's time. The sender waits for the answer no
  // longer than its own patience, so the handler has to return well within that. A return without
  // an answer looks like a hang-up to the sender.
  const auto deadline = std::chrono::steady_clock::now() + settings_.patience;
  // Unsigned, so that the casts do not sign-extend bytes from 0x80 up. Bytes 2c 01 00 00 give 44 +
  // 1 * 256 = 300.
  unsigned char prefix[4];
  if (!read_exactly(client, reinterpret_cast<char*>(prefix), 4, deadline)) return;
  const std::size_t size =
      static_cast<std::size_t>(prefix[0]) | static_cast<std::size_t>(prefix[1]) << 8 |
      static_cast<std::size_t>(prefix[2]) << 16 | static_cast<std::size_t>(prefix[3]) << 24;
  // Checked before the body is allocated, since the prefix can claim up to 4 GiB.
  if (size > settings_.max_message_bytes) return;
  std::string body(size, '\0');
  if (!read_exactly(client, body.data(), size, deadline)) return;
  auto start = decode_second_start(body);
  if (!start) return;
  const bool taken = !handler_ || handler_(std::move(*start));
  write_all(client, std::string_view(taken ? &kAcknowledgement : &kEnding, 1), deadline);
}

}  // namespace pelm::platform::gtk
