#pragma once
// Locks the compiler checks. Under clang, -Wthread-safety proves at each use that a member
// declared GUARDED_BY(m) is read or written only with `m` held, that a function declared
// REQUIRES(m) is called only with `m` held and one declared EXCLUDES(m) only without it. Under
// g++ the macros are empty and the types below behave as their standard namesakes.
//
// libstdc++'s mutexes and locks carry no capability attributes, so guarded state uses
// pelm::Mutex and pelm::SharedMutex. The standard locks work with them as written
// (`std::lock_guard lock(mutex_);`, `std::unique_lock`, `std::shared_lock`): this header gives
// those locks over the two types the attributes the analysis reads. A condition variable waits
// on them as std::condition_variable_any.
//
// Thread safety: Mutex and SharedMutex are shared between threads by design; a lock object
// belongs to the thread that made it.

#include <concepts>
#include <mutex>
#include <shared_mutex>
#include <system_error>
#include <utility>

#if defined(__clang__)
#define PELM_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define PELM_THREAD_ANNOTATION(x)
#endif

// A type whose objects are locks (a mutex).
#define CAPABILITY(name) PELM_THREAD_ANNOTATION(capability(name))
// A type whose objects hold a lock from construction to destruction.
#define SCOPED_CAPABILITY PELM_THREAD_ANNOTATION(scoped_lockable)
// A member read and written only with the lock held (shared for reads where it is shared).
#define GUARDED_BY(x) PELM_THREAD_ANNOTATION(guarded_by(x))
// A pointer member whose pointee is guarded.
#define PT_GUARDED_BY(x) PELM_THREAD_ANNOTATION(pt_guarded_by(x))
// Lock order: this lock is taken before / after the named ones.
#define ACQUIRED_BEFORE(...) PELM_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) PELM_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
// A function called with the lock held (exclusively / at least shared).
#define REQUIRES(...) PELM_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) PELM_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
// A function that takes the lock and returns holding it.
#define ACQUIRE(...) PELM_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) PELM_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
// A function that releases a held lock.
#define RELEASE(...) PELM_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) PELM_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) PELM_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
// A function that may take the lock: it holds it when it returns `result`.
#define TRY_ACQUIRE(...) PELM_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define TRY_ACQUIRE_SHARED(...) PELM_THREAD_ANNOTATION(try_acquire_shared_capability(__VA_ARGS__))
// A function called without the lock (it takes the lock itself, or waits for its holder).
#define EXCLUDES(...) PELM_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// A function that returns the named lock.
#define RETURN_CAPABILITY(x) PELM_THREAD_ANNOTATION(lock_returned(x))
// A function the analysis skips: say why next to it.
#define NO_THREAD_SAFETY_ANALYSIS PELM_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace pelm {

// std::mutex, visible to the analysis.
class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { mutex_.lock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mutex_.try_lock(); }
  void unlock() RELEASE() { mutex_.unlock(); }

 private:
  std::mutex mutex_;
};

// std::shared_mutex, visible to the analysis.
class CAPABILITY("shared mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void lock() ACQUIRE() { mutex_.lock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mutex_.try_lock(); }
  void unlock() RELEASE() { mutex_.unlock(); }
  void lock_shared() ACQUIRE_SHARED() { mutex_.lock_shared(); }
  bool try_lock_shared() TRY_ACQUIRE_SHARED(true) { return mutex_.try_lock_shared(); }
  void unlock_shared() RELEASE_SHARED() { mutex_.unlock_shared(); }

 private:
  std::shared_mutex mutex_;
};

// The mutexes this header gives the standard locks for.
template <class M>
concept AnnotatedMutex = std::same_as<M, Mutex> || std::same_as<M, SharedMutex>;

}  // namespace pelm

// The standard locks over the annotated mutexes: the same interface, with the attributes the
// analysis reads on the constructors themselves (it does not follow inherited ones). The
// analysis follows a lock that stays in its scope; one moved elsewhere is beyond it.

// std::lock_guard.
template <pelm::AnnotatedMutex M>
class SCOPED_CAPABILITY std::lock_guard<M> {
 public:
  using mutex_type = M;

  explicit lock_guard(M& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  lock_guard(M& mutex, std::adopt_lock_t) REQUIRES(mutex) : mutex_(mutex) {}
  ~lock_guard() RELEASE() { mutex_.unlock(); }
  lock_guard(const lock_guard&) = delete;
  lock_guard& operator=(const lock_guard&) = delete;

 private:
  M& mutex_;
};

// std::unique_lock (exclusive ownership).
template <pelm::AnnotatedMutex M>
class SCOPED_CAPABILITY std::unique_lock<M> {
 public:
  using mutex_type = M;

  unique_lock() noexcept = default;
  explicit unique_lock(M& mutex) ACQUIRE(mutex) : mutex_(&mutex) {
    mutex_->lock();
    owns_ = true;
  }
  unique_lock(M& mutex, std::defer_lock_t) noexcept EXCLUDES(mutex) : mutex_(&mutex) {}
  unique_lock(M& mutex, std::try_to_lock_t) TRY_ACQUIRE(true, mutex)
      : mutex_(&mutex), owns_(mutex.try_lock()) {}
  unique_lock(M& mutex, std::adopt_lock_t) REQUIRES(mutex) : mutex_(&mutex), owns_(true) {}
  unique_lock(unique_lock&& other) noexcept
      : mutex_(std::exchange(other.mutex_, nullptr)), owns_(std::exchange(other.owns_, false)) {}
  // Takes over what `other` held: a transfer the analysis does not follow.
  unique_lock& operator=(unique_lock&& other) noexcept NO_THREAD_SAFETY_ANALYSIS {
    if (owns_) mutex_->unlock();
    mutex_ = std::exchange(other.mutex_, nullptr);
    owns_ = std::exchange(other.owns_, false);
    return *this;
  }
  ~unique_lock() RELEASE() {
    if (owns_) mutex_->unlock();
  }
  unique_lock(const unique_lock&) = delete;
  unique_lock& operator=(const unique_lock&) = delete;

  void lock() ACQUIRE() {
    check(mutex_ != nullptr && !owns_);
    mutex_->lock();
    owns_ = true;
  }
  bool try_lock() TRY_ACQUIRE(true) {
    check(mutex_ != nullptr && !owns_);
    owns_ = mutex_->try_lock();
    return owns_;
  }
  void unlock() RELEASE() {
    check(owns_);
    mutex_->unlock();
    owns_ = false;
  }
  void swap(unique_lock& other) noexcept {
    std::swap(mutex_, other.mutex_);
    std::swap(owns_, other.owns_);
  }
  M* release() noexcept {
    owns_ = false;
    return std::exchange(mutex_, nullptr);
  }
  bool owns_lock() const noexcept { return owns_; }
  explicit operator bool() const noexcept { return owns_; }
  M* mutex() const noexcept { return mutex_; }

 private:
  // std::unique_lock's answer to locking what it cannot lock or unlocking what it does not own.
  static void check(bool allowed) {
    if (!allowed) throw std::system_error(std::make_error_code(std::errc::operation_not_permitted));
  }

  M* mutex_ = nullptr;
  bool owns_ = false;
};

// std::shared_lock (shared ownership).
template <>
class SCOPED_CAPABILITY std::shared_lock<pelm::SharedMutex> {
 public:
  using mutex_type = pelm::SharedMutex;

  shared_lock() noexcept = default;
  explicit shared_lock(pelm::SharedMutex& mutex) ACQUIRE_SHARED(mutex) : mutex_(&mutex) {
    mutex_->lock_shared();
    owns_ = true;
  }
  shared_lock(pelm::SharedMutex& mutex, std::defer_lock_t) noexcept EXCLUDES(mutex)
      : mutex_(&mutex) {}
  shared_lock(pelm::SharedMutex& mutex, std::adopt_lock_t) REQUIRES_SHARED(mutex)
      : mutex_(&mutex), owns_(true) {}
  shared_lock(shared_lock&& other) noexcept
      : mutex_(std::exchange(other.mutex_, nullptr)), owns_(std::exchange(other.owns_, false)) {}
  // Takes over what `other` held: a transfer the analysis does not follow.
  shared_lock& operator=(shared_lock&& other) noexcept NO_THREAD_SAFETY_ANALYSIS {
    if (owns_) mutex_->unlock_shared();
    mutex_ = std::exchange(other.mutex_, nullptr);
    owns_ = std::exchange(other.owns_, false);
    return *this;
  }
  ~shared_lock() RELEASE_GENERIC() {
    if (owns_) mutex_->unlock_shared();
  }
  shared_lock(const shared_lock&) = delete;
  shared_lock& operator=(const shared_lock&) = delete;

  void lock() ACQUIRE_SHARED() {
    mutex_->lock_shared();
    owns_ = true;
  }
  void unlock() RELEASE_SHARED() {
    mutex_->unlock_shared();
    owns_ = false;
  }
  bool owns_lock() const noexcept { return owns_; }
  explicit operator bool() const noexcept { return owns_; }
  pelm::SharedMutex* mutex() const noexcept { return mutex_; }

 private:
  pelm::SharedMutex* mutex_ = nullptr;
  bool owns_ = false;
};
