#pragma once
// The open connections of the control API server, kept under a cap. A connection is
// evictable while the server only waits on its client (for a request, for a body that no
// token has vouched for, for it to take an answer) and held while it serves a client that
// presented the token. When a new connection would pass the cap, the connection that has been
// evictable the longest is closed; when none is, the new connection is refused.
//
// Thread safety: may be shared between threads; one mutex, never held while a close function
// runs.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <optional>

#include "base/thread_annotations.hpp"

namespace pelm::control_api {

class ConnectionTable {
 public:
  using Id = std::uint64_t;
  // Closes a connection; called at most once, from the thread that admits another one.
  using Close = std::function<void()>;

  explicit ConnectionTable(std::size_t cap) : cap_(cap) {}

  // Adds a connection, evictable from now on. When the table is full, the connection evictable
  // the longest leaves it and is closed; when none is evictable, nothing is added (none).
  std::optional<Id> admit(Close close);
  // Held (not evictable) or evictable again (counted as the newest).
  void hold(Id id);
  void release(Id id);
  // The connection has ended; an evicted or unknown id is ignored.
  void remove(Id id);

  std::size_t size() const;

 private:
  struct Entry {
    Id id = 0;
    Close close;
    bool held = false;
    std::uint64_t since = 0;  // when it last became evictable, in admissions and releases
  };
  std::list<Entry>::iterator find_locked(Id id) REQUIRES(mutex_);

  const std::size_t cap_;
  mutable Mutex mutex_;
  std::list<Entry> entries_ GUARDED_BY(mutex_);
  Id next_id_ GUARDED_BY(mutex_) = 1;
  std::uint64_t clock_ GUARDED_BY(mutex_) = 0;
};

}  // namespace pelm::control_api
