#pragma once
// Child processes. Every program the system starts goes through here:
// - posix_spawn with an argument vector, never a shell; a bare program name is looked up in the
//   PATH of the child's own environment;
// - the child leads a new session (and so a process group of its own), holds no descriptor of
//   ours but its three standard streams, gets the environment it is given minus our secrets
//   (kSecretVariables), with every signal at its default and none blocked;
// - `run` writes the input and reads both output streams together under one deadline on the
//   async runtime: the pipes are non-blocking and watched by the reactor, the child's end is
//   seen through a pidfd, so no thread waits for a child. On time-out, cancellation, an output
//   over its cap or a failing pipe the whole process group is killed. When the child ends, what
//   is left of its group is killed too. Something it started in a session of its own is out of
//   that group's reach and may keep its output pipes open: once the child has ended, the pipes
//   get a short grace (RunOptions::output_grace) and are then closed, and the run answers with
//   what was read. The child is always reaped before `run` completes (or, when the runtime
//   goes away first, when its operation is destroyed);
// - `DetachedLauncher` starts programs that outlive the call (standard streams on /dev/null).
//
// Thread safety: `run` may be awaited from any number of coroutines at once, on any executor,
// single- or multi-threaded. A DetachedLauncher may be shared between threads.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <array>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "base/env.hpp"
#include "base/error.hpp"
#include "base/thread_annotations.hpp"

namespace pelm::process {

// Failure codes.
inline constexpr std::string_view kSpawnFailed = "process_spawn_failed";  // :<program>, cause
inline constexpr std::string_view kTimedOut = "process_timed_out";
inline constexpr std::string_view kCancelled = "process_cancelled";
// :stdout or :stderr; the cause names the cap.
inline constexpr std::string_view kOutputTooLarge = "process_output_too_large";
// :stdin, :stdout, :stderr or :exit; the system's text as the cause.
inline constexpr std::string_view kIoFailed = "process_io_failed";

// Variables of ours that hold secrets; no child ever sees them.
inline constexpr std::array<std::string_view, 3> kSecretVariables = {
    "PELM_CONTROL_API_TOKEN", "PELM_SYNC_AUTHORIZATION", "PELM_SYNC_API_KEY"};

// Most bytes kept of each output stream by default.
inline constexpr std::size_t kDefaultOutputCap = std::size_t{32} * 1024 * 1024;

struct Command {
  // A path (absolute, or relative to this process's current folder), or a bare name looked up
  // in the PATH of `environment` (absolute entries only).
  std::filesystem::path program;
  std::vector<std::string> arguments;       // after the program's own name
  std::filesystem::path working_folder;     // empty: this process's current folder
  env::Environment::Variables environment;  // the child's whole environment
};

struct RunOptions {
  std::string input{};  // written to standard input, which is then closed; empty: closed at once
  // For everything: starting, writing the input, the output and the exit. Zero: no limit.
  std::chrono::milliseconds time_limit{0};
  std::size_t output_cap = kDefaultOutputCap;  // per stream
  // How long the output pipes may stay open after the child has ended (held by a descendant
  // outside its process group) before they are closed and the run answers.
  std::chrono::milliseconds output_grace{2000};
};

struct Outcome {
  int exit_code = 0;         // the exit status when the child exited
  int term_signal = 0;       // the signal that ended it, or 0 when it exited
  std::string output;        // standard output, as written
  std::string error_output;  // standard error, as written
};

// Runs `command` to its end. Fails with "process_spawn_failed:<program>" (the system's text as
// the cause) when it cannot start, "process_timed_out", "process_cancelled" (the awaiting
// coroutine was cancelled), "process_output_too_large:<stream>" or "process_io_failed:<what>".
// A child that stops reading its input does not fail the run: the rest of the input is
// dropped. Starting the child (the PATH lookup and posix_spawn, which returns once the program
// is executing) happens on the awaiting thread, which waits for it (see set_own_umask);
// nothing after it blocks a thread.
boost::asio::awaitable<Result<Outcome>> run(Command command, RunOptions options);

// Gives this process the umask `mask` (for what it and the helpers it starts without this
// module, the web engine's among them, create) while every child started here keeps the umask
// the process had before. The child's umask is set on a thread made for its start, in that
// thread's own copy of the umask: the process's umask stays `mask` at every moment. A system
// that refuses such a copy (a sandbox's seccomp filter) has the children start with `mask`.
// Where the thread for a child's start cannot be made (a limit on threads), that child too
// starts with `mask`. Call before any thread starts.
void set_own_umask(mode_t mask);

// How the thread for a child's start (see set_own_umask) is made: pthread_create, unless a
// test installs another in its place (one that fails, as under a limit on threads). Installs
// `create` for the whole process (null: pthread_create) and answers the one replaced.
// Thread-safe.
using ThreadCreator = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
ThreadCreator install_thread_creator(ThreadCreator create);

// Starts programs that outlive the call: standard streams on /dev/null, a session of their
// own, the same descriptor and environment rules as `run`. Given an executor, the launcher
// watches each child's end there (its pidfd) and reaps it as soon as it ends; without one, or
// when a child cannot be watched, each launch and count reap the children that have ended. The
// destructor reaps those that have ended and leaves the others running (still watched).
class DetachedLauncher {
 public:
  DetachedLauncher();
  explicit DetachedLauncher(boost::asio::any_io_executor watcher);
  ~DetachedLauncher();
  DetachedLauncher(const DetachedLauncher&) = delete;
  DetachedLauncher& operator=(const DetachedLauncher&) = delete;

  // Fails with "process_spawn_failed:<program>" when the program cannot start.
  Result<void> launch(const Command& command);

  // Reaps the children that have ended and counts the others.
  std::size_t running();

  // The children not yet reaped; shared with the watches, which may outlive the launcher.
  struct Children {
    Mutex mutex;  // guards pids, and every reaping of them
    // a pid leaves the list in the same locked step that reaps it
    std::vector<pid_t> pids GUARDED_BY(mutex){};
  };

 private:
  std::optional<boost::asio::any_io_executor> watcher_;
  std::shared_ptr<Children> children_;
};

}  // namespace pelm::process
