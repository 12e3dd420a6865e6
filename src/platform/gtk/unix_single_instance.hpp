#pragma once
// The single-instance guard on Linux: a lock file and a Unix socket in a runtime folder that
// only the user can enter (0700, owned by the user, not a symbolic link). The first start takes
// the lock and listens on the socket; a later start finds the lock taken, connects, sends its
// arguments and working folder in one bounded message, waits for the first start's
// acknowledgement and is told to end. The first start answers only peers of its own user (the
// socket's SO_PEERCRED), reads each message under a size bound and a time limit, and hands
// each start to the handler on its listening thread. A first start that is ending (its handler
// takes no more starts) says so instead; the later start then waits for the lock and takes
// the instance itself once the first start has let it go.
//
// Message: a 4-byte little-endian length, then that many bytes: the working folder and every
// argument, each ended by a NUL byte. Answer: one byte, "1" once the handler took the start,
// "0" when it did not (the first start is ending).
//
// Thread safety: may be shared between threads. claim() once per guard; the guard stops and
// joins its listening thread when it goes.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/env.hpp"
#include "base/thread_annotations.hpp"
#include "platform/single_instance.hpp"

namespace pelm::platform::gtk {

inline constexpr std::string_view kInstanceFolderUnsafe = "single_instance_folder_unsafe";
inline constexpr std::string_view kInstanceFolderFailed = "single_instance_folder_failed";
inline constexpr std::string_view kInstanceLockFailed = "single_instance_lock_failed";
inline constexpr std::string_view kInstanceSocketFailed = "single_instance_socket_failed";
inline constexpr std::string_view kInstanceHandOverFailed = "single_instance_handover_failed";
inline constexpr std::string_view kInstanceAlreadyClaimed = "single_instance_already_claimed";

struct UnixSingleInstanceSettings {
  // Holds "instance.lock" and "instance.sock"; created with mode 0700 when missing (and any
  // missing parent 0700 too).
  std::filesystem::path folder;
  // The largest message either side sends or reads.
  std::size_t max_message_bytes = 256 * 1024;
  // How long a later start keeps trying to reach a first start that holds the lock but does
  // not listen yet, and how long either side waits for the other's bytes.
  std::chrono::milliseconds patience{5000};
  // How long a later start waits for a first start that is ending to let the instance go.
  std::chrono::milliseconds ending_patience{30000};
  // The user whose peers are answered; none: this process's effective user.
  std::optional<uid_t> peer_uid;
};

// $XDG_RUNTIME_DIR/<identifier> when that variable names an absolute path, else the user's own
// cache folder: $XDG_CACHE_HOME/<identifier> (absolute), else <home>/.cache/<identifier> with
// $HOME (absolute) or the account's home folder. Only a user without any home folder gets
// /tmp/<identifier>-<uid>, where another user could take the name first.
std::filesystem::path default_instance_folder(const env::Environment& environment,
                                              std::string_view identifier);

class UnixSingleInstance final : public SingleInstanceGuard {
 public:
  explicit UnixSingleInstance(UnixSingleInstanceSettings settings);
  ~UnixSingleInstance() override;
  UnixSingleInstance(const UnixSingleInstance&) = delete;
  UnixSingleInstance& operator=(const UnixSingleInstance&) = delete;

  // Primary: this process holds the lock and listens. Handed: the running first start has
  // taken `self`. HandedWithoutArguments: `self` does not fit in one message, so the first
  // start was handed its working folder without the arguments (or, when even that does not
  // fit, an empty start). A first start that is ending is waited for (ending_patience): this
  // start is then Primary. Fails "single_instance_folder_unsafe:<folder>" when the folder is not
  // the user's own private folder, "single_instance_handover_failed" when the first start
  // cannot be reached, does not answer or does not let the instance go in time.
  Result<Role> claim(const SecondStart& self, SecondStartHandler on_second_start) override;

 private:
  // The lock on `lock_fd` when it is free (this process is then the first start), none while
  // another process holds it, or the error (`lock_fd` is closed then, as on success it is kept).
  std::optional<Result<Role>> take_lock(int lock_fd, SecondStartHandler& on_second_start)
      REQUIRES(mutex_);
  // With the lock held on `lock_fd`: listens for later starts.
  Result<Role> become_primary(int lock_fd, SecondStartHandler& on_second_start) REQUIRES(mutex_);
  void listen_loop();
  void serve(int client);

  const UnixSingleInstanceSettings settings_;
  Mutex mutex_;
  bool claimed_ GUARDED_BY(mutex_) = false;
  int lock_fd_ = -1;    // set once by claim(), closed by the destructor
  int listen_fd_ = -1;  // read by the listening thread
  int wake_fds_[2] = {-1, -1};
  SecondStartHandler handler_;  // set before the listening thread starts
  std::thread listener_;
};

// The message for `start` (exposed for the tests of the bound and the format); none when it
// would exceed `max_bytes`.
std::optional<std::string> encode_second_start(const SecondStart& start, std::size_t max_bytes);
// The start in a message body (without its length prefix); none when it is malformed.
std::optional<SecondStart> decode_second_start(std::string_view body);

}  // namespace pelm::platform::gtk
