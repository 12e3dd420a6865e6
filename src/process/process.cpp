#include "process/process.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "net/caller_work.hpp"

namespace pelm::process {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// Size asked for each pipe: fewer wake-ups for large outputs. Unprivileged processes may go up
// to /proc/sys/fs/pipe-max-size, 1 MiB by default; a refusal keeps the system's size.
constexpr int kPipeSize = 1024 * 1024;

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// "code:detail" with `cause` as its cause.
Error failure(std::string_view code, std::string_view detail, std::string cause) {
  return Error(Error::with_detail(code, detail).message(), Error(std::move(cause)));
}

Error spawn_error(const fs::path& program, int errno_value) {
  return system_error(kSpawnFailed, program, errno_value);
}

bool is_runnable_file(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
         ::access(path.c_str(), X_OK) == 0;
}

// The path to execute: the program itself when it names a path, else the first runnable file
// of that name in the absolute entries of the child's PATH.
Result<std::string> resolve_program(const Command& command) {
  const std::string& name = command.program.native();
  if (name.empty()) return fail(spawn_error(name, ENOENT));
  if (name.find('/') != std::string::npos) return name;
  const auto path = command.environment.find("PATH");
  if (path != command.environment.end()) {
    std::string_view rest = path->second;
    while (!rest.empty()) {
      const auto colon = rest.find(':');
      const std::string_view entry = rest.substr(0, colon);
      rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
      if (!entry.starts_with('/')) continue;
      std::string candidate(entry);
      if (!candidate.ends_with('/')) candidate += '/';
      candidate += name;
      if (is_runnable_file(candidate)) return candidate;
    }
  }
  return fail(spawn_error(name, ENOENT));
}

bool is_secret(std::string_view name) {
  return std::find(kSecretVariables.begin(), kSecretVariables.end(), name) !=
         kSecretVariables.end();
}

bool holds_nul(std::string_view text) {
  return text.find('\0') != std::string_view::npos;
}

// "NAME=value" for every variable but our secrets and those that cannot be passed on.
std::vector<std::string> environment_entries(const env::Environment::Variables& variables) {
  std::vector<std::string> out;
  out.reserve(variables.size());
  for (const auto& [name, value] : variables) {
    if (name.empty() || name.find('=') != std::string::npos || holds_nul(name) ||
        holds_nul(value) || is_secret(name)) {
      continue;
    }
    out.push_back(name + "=" + value);
  }
  return out;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (auto& text : texts)
    out.push_back(text.data());
  out.push_back(nullptr);
  return out;
}

enum class Stdio { Pipes, Null };

struct Spawned {
  pid_t pid = -1;
  Fd input;         // write end of the child's standard input
  Fd output;        // read end of its standard output
  Fd error_output;  // read end of its standard error
  Fd exit;          // pidfd, readable once the child has ended
};

// Makes a pipe whose ends are closed on exec; the end kept by us is non-blocking.
bool make_pipe(Fd& child_end, Fd& our_end, bool child_reads) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return false;
  Fd read_end(ends[0]);
  Fd write_end(ends[1]);
  ::fcntl(ends[0], F_SETPIPE_SZ, kPipeSize);
  our_end = child_reads ? std::move(write_end) : std::move(read_end);
  child_end = child_reads ? std::move(read_end) : std::move(write_end);
  return ::fcntl(our_end.get(), F_SETFL, ::fcntl(our_end.get(), F_GETFL) | O_NONBLOCK) == 0;
}

void kill_and_reap(pid_t pid) {
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// The umask a child gets when this process keeps another one (set_own_umask).
Mutex child_umask_mutex;
std::optional<mode_t> child_umask GUARDED_BY(child_umask_mutex);

std::optional<mode_t> umask_for_children() {
  const std::lock_guard lock(child_umask_mutex);
  return child_umask;
}

// One posix_spawn call, made on a thread of its own.
struct SpawnCall {
  pid_t* pid;
  const char* program;
  const posix_spawn_file_actions_t* actions;
  const posix_spawnattr_t* attributes;
  char* const* argv;
  char* const* envp;
  mode_t umask;
  int rc = 0;
};

// The umask lives with the working folder in state that every thread of the process shares.
// This thread takes a copy of its own (unshare CLONE_FS), sets the child's umask in that copy
// alone and starts the child, which inherits the copy: the process's umask never changes, and
// the child's working folder is still the process's of this moment. Where the system refuses
// the copy (a sandbox's seccomp filter), the child starts with the process's own umask: never
// a wider one for anybody.
void* spawn_on_own_umask(void* argument) {
  auto& call = *static_cast<SpawnCall*>(argument);
  if (::unshare(CLONE_FS) == 0) ::umask(call.umask);
  call.rc =
      posix_spawn(call.pid, call.program, call.actions, call.attributes, call.argv, call.envp);
  return nullptr;
}

std::atomic<ThreadCreator> installed_thread_creator = nullptr;

// posix_spawn, giving the child the umask kept for children. The thread that does it is made
// for this one start, with every signal blocked (no signal meant for the process lands there),
// and ends with it. Where that thread cannot be made (a limit on threads), the child starts
// from the calling thread with the process's own umask, as where the copy is refused.
int spawn_with_child_umask(pid_t* pid, const char* program,
                           const posix_spawn_file_actions_t* actions,
                           const posix_spawnattr_t* attributes, char* const argv[],
                           char* const envp[]) {
  const auto mask = umask_for_children();
  if (!mask) return posix_spawn(pid, program, actions, attributes, argv, envp);
  SpawnCall call{pid, program, actions, attributes, argv, envp, *mask};
  pthread_attr_t thread_attributes;
  int rc = pthread_attr_init(&thread_attributes);
  if (rc == 0) {
    sigset_t all;
    sigfillset(&all);
    rc = pthread_attr_setsigmask_np(&thread_attributes, &all);
    const ThreadCreator create = installed_thread_creator.load(std::memory_order_acquire);
    pthread_t thread;
    if (rc == 0) {
      rc = (create != nullptr ? create : pthread_create)(&thread, &thread_attributes,
                                                         spawn_on_own_umask, &call);
    }
    pthread_attr_destroy(&thread_attributes);
    if (rc == 0) {
      pthread_join(thread, nullptr);
      return call.rc;
    }
  }
  return posix_spawn(pid, program, actions, attributes, argv, envp);
}

Result<Spawned> spawn(const Command& command, Stdio stdio) {
  auto program = resolve_program(command);
  if (!program) return fail_from(program);
  const std::string& folder = command.working_folder.native();
  if (holds_nul(*program) || holds_nul(folder) ||
      std::any_of(command.arguments.begin(), command.arguments.end(), holds_nul)) {
    return fail(spawn_error(command.program, EINVAL));
  }

  std::vector<std::string> arguments;
  arguments.reserve(command.arguments.size() + 1);
  arguments.push_back(command.program.native());
  arguments.insert(arguments.end(), command.arguments.begin(), command.arguments.end());
  auto argv = pointers(arguments);
  auto environment = environment_entries(command.environment);
  auto envp = pointers(environment);

  Spawned out;
  Fd child_input, child_output, child_error;
  if (stdio == Stdio::Pipes &&
      (!make_pipe(child_input, out.input, true) || !make_pipe(child_output, out.output, false) ||
       !make_pipe(child_error, out.error_output, false))) {
    return fail(spawn_error(command.program, errno));
  }

  posix_spawn_file_actions_t actions;
  if (const int rc = posix_spawn_file_actions_init(&actions); rc != 0) {
    return fail(spawn_error(command.program, rc));
  }
  posix_spawnattr_t attributes;
  if (const int rc = posix_spawnattr_init(&attributes); rc != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return fail(spawn_error(command.program, rc));
  }
  int rc = 0;
  if (stdio == Stdio::Pipes) {
    rc = rc ? rc : posix_spawn_file_actions_adddup2(&actions, child_input.get(), 0);
    rc = rc ? rc : posix_spawn_file_actions_adddup2(&actions, child_output.get(), 1);
    rc = rc ? rc : posix_spawn_file_actions_adddup2(&actions, child_error.get(), 2);
  } else {
    rc = rc ? rc : posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    rc = rc ? rc : posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    rc = rc ? rc : posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  rc = rc ? rc : posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (!folder.empty())
    rc = rc ? rc : posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());

  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  rc = rc ? rc : posix_spawnattr_setsigmask(&attributes, &none);
  rc = rc ? rc : posix_spawnattr_setsigdefault(&attributes, &all);
  rc = rc ? rc
          : posix_spawnattr_setflags(
                &attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // A failed exec is reported here (and its child reaped by the C library).
  rc = rc ? rc
          : spawn_with_child_umask(&out.pid, program->c_str(), &actions, &attributes, argv.data(),
                                   envp.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return fail(spawn_error(command.program, rc));

  // Through syscall: glibc 2.36's <sys/pidfd.h> declares pidfd_open without C linkage. A
  // detached child without one is reaped by a later launch or count instead.
  out.exit = Fd(static_cast<int>(::syscall(SYS_pidfd_open, out.pid, 0)));
  if (stdio == Stdio::Pipes) {
    if (out.exit.get() < 0) {
      const int error = errno;
      kill_and_reap(out.pid);
      return fail(spawn_error(command.program, error));
    }
  }
  return out;
}

// A write that reports a reader gone as EPIPE without raising SIGPIPE in this process: the
// signal is blocked for this thread around the write and, when the write raised it, taken.
ssize_t write_without_sigpipe(int fd, const char* data, std::size_t size) {
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  sigset_t pending;
  sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  sigset_t previous;
  pthread_sigmask(SIG_BLOCK, &pipe_signal, &previous);
  const ssize_t written = ::write(fd, data, size);
  const int error = errno;
  if (written < 0 && error == EPIPE && !was_pending) {
    const timespec no_wait{};
    while (sigtimedwait(&pipe_signal, nullptr, &no_wait) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  errno = error;
  return written;
}

// The awaiting caller's handler, type-erased. `complete` resumes the caller on its own
// executor, after clearing the cancellation slot there (where cancellation is emitted).
class Completion {
 public:
  virtual ~Completion() = default;
  virtual void complete(Result<Outcome> result) = 0;
};

template <class Handler>
class HandlerCompletion final : public Completion {
 public:
  explicit HandlerCompletion(Handler handler)
      : resume_(net::caller_work(handler)), handler_(std::move(handler)) {}

  void complete(Result<Outcome> result) override {
    std::move(resume_).resume(
        [handler = std::move(handler_), result = std::move(result)]() mutable {
          asio::get_associated_cancellation_slot(handler).clear();
          std::move(handler)(std::move(result));
        });
  }

 private:
  net::CallerWork<asio::associated_executor_t<Handler>> resume_;
  Handler handler_;
};

using Descriptor = asio::posix::stream_descriptor;

// One running child. Every member function runs on the strand.
class Run : public std::enable_shared_from_this<Run> {
 public:
  Run(const asio::any_io_executor& executor, Spawned spawned, RunOptions options)
      : strand_(asio::make_strand(executor)),
        pid_(spawned.pid),
        input_pipe_(strand_, spawned.input.release()),
        output_pipe_(strand_, spawned.output.release()),
        error_pipe_(strand_, spawned.error_output.release()),
        exit_watch_(strand_, spawned.exit.release()),
        deadline_(strand_),
        grace_(strand_),
        input_(std::move(options.input)),
        time_limit_(options.time_limit),
        output_grace_(options.output_grace),
        cap_(options.output_cap) {}

  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;

  // A run whose operation was destroyed unfinished (its runtime went away) still leaves no
  // child behind.
  ~Run() {
    if (!reaped_) kill_and_reap(pid_);
  }

  template <class Handler>
  void initiate(Handler handler) {
    // The slot belongs to the caller's side: it is set here, before anything can complete, and
    // cleared on the caller's executor just before the handler runs.
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) {
      slot.assign([weak = weak_from_this(), strand = strand_](asio::cancellation_type) {
        asio::dispatch(strand, [weak] {
          if (auto self = weak.lock()) self->abort(Error(std::string(kCancelled)));
        });
      });
    }
    std::unique_ptr<Completion> completion =
        std::make_unique<HandlerCompletion<Handler>>(std::move(handler));
    asio::post(strand_, [self = shared_from_this(), completion = std::move(completion)]() mutable {
      self->start(std::move(completion));
    });
  }

 private:
  enum class Stream { Output, Error };

  void start(std::unique_ptr<Completion> completion) {
    completion_ = std::move(completion);
    if (time_limit_.count() > 0) {
      deadline_.expires_after(time_limit_);
      deadline_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
        if (!ec) self->abort(Error(std::string(kTimedOut)));
      });
    }
    watch_exit();
    watch(Stream::Output);
    watch(Stream::Error);
    write_input();
  }

  Descriptor& pipe_of(Stream stream) {
    return stream == Stream::Output ? output_pipe_ : error_pipe_;
  }

  void watch_exit() {
    exit_watch_.async_wait(
        Descriptor::wait_read,
        [self = shared_from_this()](const boost::system::error_code& ec) { self->on_exit(ec); });
  }

  void on_exit(const boost::system::error_code& ec) {
    if (reaped_ || ec == asio::error::operation_aborted) return;
    if (ec) {  // the end cannot be watched: give up on the child
      abort(failure(kIoFailed, "exit", ec.message()));
      kill_and_reap(pid_);
      reaped_ = true;
      finish_when_done();
      return;
    }
    // Whatever the child left running in its group goes with it. The child, not yet reaped,
    // still holds the group's id, so the id cannot name anybody else's group.
    ::kill(-pid_, SIGKILL);
    siginfo_t info{};
    int rc;
    do {
      rc = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG);
    } while (rc < 0 && errno == EINTR);
    if (rc == 0 && info.si_pid == 0) {  // woken before the end: watch again
      watch_exit();
      return;
    }
    if (rc != 0) {
      abort(system_error(kIoFailed, "exit", errno));
      kill_and_reap(pid_);
    } else if (info.si_code == CLD_EXITED) {
      outcome_.exit_code = info.si_status;
    } else {
      outcome_.term_signal = info.si_status;
    }
    reaped_ = true;
    boost::system::error_code ignored;
    exit_watch_.close(ignored);
    finish_when_done();
    if (!done_) start_grace();
  }

  // The child has ended but something outside its group still holds an output pipe: what is
  // in the pipes when the grace ends is read, then they are closed.
  void start_grace() {
    grace_.expires_after(output_grace_);
    grace_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      if (!ec) self->end_grace();
    });
  }

  void end_grace() {
    if (done_ || failure_) return;
    for (const Stream stream : {Stream::Output, Stream::Error}) {
      if (pipe_of(stream).is_open()) on_readable(stream, {});
      if (done_ || failure_) return;
      boost::system::error_code ignored;
      pipe_of(stream).close(ignored);
    }
    finish_when_done();
  }

  void watch(Stream stream) {
    pipe_of(stream).async_wait(Descriptor::wait_read, [self = shared_from_this(), stream](
                                                          const boost::system::error_code& ec) {
      self->on_readable(stream, ec);
    });
  }

  void on_readable(Stream stream, const boost::system::error_code& ec) {
    Descriptor& pipe = pipe_of(stream);
    if (failure_ || !pipe.is_open()) return;
    const char* name = stream == Stream::Output ? "stdout" : "stderr";
    if (ec) {
      abort(failure(kIoFailed, name, ec.message()));
      return;
    }
    std::string& sink = stream == Stream::Output ? outcome_.output : outcome_.error_output;
    // A bounded number of reads per wake-up keeps one busy stream from starving the others.
    for (int round = 0; round < 16; ++round) {
      const std::size_t had = sink.size();
      // Reads grow with the output; one byte more than the cap shows that it was passed.
      std::size_t room = std::clamp<std::size_t>(had, 16 * 1024, kPipeSize);
      if (cap_ - had < room) room = cap_ - had + 1;
      ssize_t got = -1;
      int error = 0;
      sink.resize_and_overwrite(had + room, [&](char* data, std::size_t) {
        got = ::read(pipe.native_handle(), data + had, room);
        error = errno;
        return had + static_cast<std::size_t>(std::max<ssize_t>(got, 0));
      });
      if (got > 0) {
        if (sink.size() > cap_) {
          abort(failure(kOutputTooLarge, name, "more than " + std::to_string(cap_) + " bytes"));
          return;
        }
        continue;
      }
      if (got == 0) {  // end of stream: every writer has closed it
        boost::system::error_code ignored;
        pipe.close(ignored);
        finish_when_done();
        return;
      }
      if (error == EINTR) continue;
      if (error == EAGAIN || error == EWOULDBLOCK) break;
      abort(system_error(kIoFailed, name, error));
      return;
    }
    watch(stream);
  }

  void write_input() {
    if (failure_ || !input_pipe_.is_open()) return;
    while (written_ < input_.size()) {
      const std::size_t size = std::min<std::size_t>(input_.size() - written_, kPipeSize);
      const ssize_t n =
          write_without_sigpipe(input_pipe_.native_handle(), input_.data() + written_, size);
      if (n > 0) {
        written_ += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        input_pipe_.async_wait(Descriptor::wait_write,
                               [self = shared_from_this()](const boost::system::error_code& ec) {
                                 if (!ec) self->write_input();
                               });
        return;
      }
      break;  // the child closed its input or cannot take it: the rest is dropped
    }
    boost::system::error_code ignored;
    input_pipe_.close(ignored);
    std::string().swap(input_);
  }

  // Ends the run with `error`: the group is killed, the pipes closed; the run completes once
  // the child is reaped.
  void abort(Error error) {
    if (failure_ || done_) return;
    failure_ = std::move(error);
    if (!reaped_) ::kill(-pid_, SIGKILL);
    boost::system::error_code ignored;
    input_pipe_.close(ignored);
    output_pipe_.close(ignored);
    error_pipe_.close(ignored);
    deadline_.cancel();
    grace_.cancel();
    finish_when_done();
  }

  void finish_when_done() {
    if (done_ || !reaped_) return;
    if (!failure_ && (output_pipe_.is_open() || error_pipe_.is_open())) return;
    done_ = true;
    deadline_.cancel();
    grace_.cancel();
    boost::system::error_code ignored;
    input_pipe_.close(ignored);
    Result<Outcome> result = failure_ ? Result<Outcome>(std::unexpected(*failure_))
                                      : Result<Outcome>(std::move(outcome_));
    completion_->complete(std::move(result));
  }

  asio::strand<asio::any_io_executor> strand_;
  const pid_t pid_;
  Descriptor input_pipe_;
  Descriptor output_pipe_;
  Descriptor error_pipe_;
  Descriptor exit_watch_;
  asio::steady_timer deadline_;
  asio::steady_timer grace_;
  std::string input_;
  std::size_t written_ = 0;
  const std::chrono::milliseconds time_limit_;
  const std::chrono::milliseconds output_grace_;
  const std::size_t cap_;
  Outcome outcome_;
  std::optional<Error> failure_;
  bool reaped_ = false;
  bool done_ = false;
  std::unique_ptr<Completion> completion_;
};

}  // namespace

asio::awaitable<Result<Outcome>> run(Command command, RunOptions options) {
  const auto cancellation = co_await asio::this_coro::cancellation_state;
  if (cancellation.cancelled() != asio::cancellation_type::none) {
    co_return fail(std::string(kCancelled));
  }
  auto spawned = spawn(command, Stdio::Pipes);
  if (!spawned) co_return fail_from(spawned);
  const auto executor = co_await asio::this_coro::executor;
  auto child = std::make_shared<Run>(executor, std::move(*spawned), std::move(options));
  // A local, not a temporary inside the co_await: g++ 12 destroys such temporaries twice.
  auto initiation = [child](auto handler) { child->initiate(std::move(handler)); };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Result<Outcome>)>(
      std::move(initiation), asio::use_awaitable);
}

namespace {

// Reaps `pid` when it has ended; true when it is gone (reaped now, or no child of ours).
bool reap_if_ended(pid_t pid) {
  int status = 0;
  pid_t done;
  do {
    done = ::waitpid(pid, &status, WNOHANG);
  } while (done < 0 && errno == EINTR);
  return done == pid || (done < 0 && errno == ECHILD);
}

// With children->mutex held.
void reap_finished(std::vector<pid_t>& pids) {
  std::erase_if(pids, reap_if_ended);
}

// Reaps `pid` once its pidfd reports its end. The watch owns the descriptor; a runtime that
// goes away first drops it, and the child is then reaped by a later launch or count.
void watch_end(const asio::any_io_executor& executor,
               std::shared_ptr<DetachedLauncher::Children> children, pid_t pid, Fd pidfd) {
  auto end = std::make_shared<Descriptor>(executor, pidfd.release());
  end->async_wait(Descriptor::wait_read,
                  [children = std::move(children), pid, end](const boost::system::error_code& ec) {
                    if (ec) return;
                    std::lock_guard lock(children->mutex);
                    const auto found = std::find(children->pids.begin(), children->pids.end(), pid);
                    if (found != children->pids.end() && reap_if_ended(pid)) {
                      children->pids.erase(found);
                    }
                  });
}

}  // namespace

DetachedLauncher::DetachedLauncher() : children_(std::make_shared<Children>()) {}

DetachedLauncher::DetachedLauncher(asio::any_io_executor watcher)
    : watcher_(std::move(watcher)), children_(std::make_shared<Children>()) {}

DetachedLauncher::~DetachedLauncher() {
  std::lock_guard lock(children_->mutex);
  reap_finished(children_->pids);
}

Result<void> DetachedLauncher::launch(const Command& command) {
  std::lock_guard lock(children_->mutex);
  reap_finished(children_->pids);
  auto spawned = spawn(command, Stdio::Null);
  if (!spawned) return fail_from(spawned);
  children_->pids.push_back(spawned->pid);
  if (watcher_ && spawned->exit.get() >= 0) {
    watch_end(*watcher_, children_, spawned->pid, std::move(spawned->exit));
  }
  return {};
}

std::size_t DetachedLauncher::running() {
  std::lock_guard lock(children_->mutex);
  reap_finished(children_->pids);
  return children_->pids.size();
}

ThreadCreator install_thread_creator(ThreadCreator create) {
  return installed_thread_creator.exchange(create, std::memory_order_acq_rel);
}

void set_own_umask(mode_t mask) {
  const std::lock_guard lock(child_umask_mutex);
  const mode_t before = ::umask(mask);
  if (!child_umask) child_umask = before;
}

}  // namespace pelm::process
