#pragma once
// The open connections of the control API server, kept under a cap. A connection is tokenless
// until a request on it presents the token; from then on it serves a token holder and is never
// closed to make room. When a new connection would pass the cap, the tokenless connection whose
// last request began the longest ago (or, without one, that was admitted the longest ago) is
// closed. Token holders may take all places but `reserve`, so that a newcomer always finds a
// tokenless connection to take the place of: a connection is never refused.
//
// Thread safety: may be shared between threads. One mutex for admissions, vouchers and removals,
// never held while a close function runs; a connection marks the start of its requests without it.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "base/thread_annotations.hpp"

namespace pelm::control_api {

class ConnectionTable {
 public:
  // Closes a connection; called at most once, from the thread that admits another one.
  using Close = std::function<void()>;

  // A connection's place, valid from admit until remove.
  class Place {
   public:
    // A request has begun on the connection.
    void active();

   private:
    friend class ConnectionTable;
    std::atomic<std::uint64_t>* ticks_ = nullptr;  // the table's
    std::atomic<std::uint64_t> last_active_{0};    // a tick of the table's
    Close close_;                                  // guarded by the table's mutex
    std::size_t index_ = 0;                        // in places_; guarded by the table's mutex
    bool vouched_ = false;                         // guarded by the table's mutex
    bool evicted_ = false;                         // guarded by the table's mutex
  };

  // `cap` open connections at most (at least 1); token holders hold `cap` - `reserve` of them at
  // most (`reserve` at least 1).
  ConnectionTable(std::size_t cap, std::size_t reserve);

  // Adds a connection, tokenless. When the table is full, the tokenless connection idle the
  // longest leaves it and is closed.
  Place& admit(Close close);
  // The connection serves a token holder from now on: true, or false when token holders hold
  // every place they may (the connection stays tokenless).
  bool vouch(Place& place);
  // The connection has ended; its place is gone.
  void remove(Place& place);

  // Open connections, not counting those closed to make room that have not ended yet.
  std::size_t size() const;

  ConnectionTable(const ConnectionTable&) = delete;
  ConnectionTable& operator=(const ConnectionTable&) = delete;
  ~ConnectionTable();

 private:
  const std::size_t cap_;
  const std::size_t vouchable_;
  // Counts admissions and request starts: the order in which connections were last active.
  std::atomic<std::uint64_t> ticks_{0};
  mutable Mutex mutex_;
  std::vector<Place*> places_ GUARDED_BY(mutex_);  // owned; removed by swapping with the last
  std::size_t open_ GUARDED_BY(mutex_) = 0;
  std::size_t vouched_ GUARDED_BY(mutex_) = 0;
};

}  // namespace pelm::control_api
