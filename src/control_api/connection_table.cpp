/*
 * Keeps one heap-allocated record per connection in a vector, with counts of open and vouched ones
 * beside it. An evicted record stays in the vector until remove is called for it, so the vector
 * can be longer than the open count. Activity ticks are written without the mutex, and admit
 * evicts the candidate with the lowest one.
 */
#include "control_api/connection_table.hpp"

#include <algorithm>
#include <memory>
#include <utility>

namespace pelm::control_api {

void ConnectionTable::Place::active() {
  last_active_.store(ticks_->fetch_add(1, std::memory_order_relaxed) + 1,
                     std::memory_order_relaxed);
}

// A cap of 3 with a reserve of 1 lets two places be vouched for. A reserve above the cap leaves
// none, as the min keeps the unsigned subtraction from wrapping.
ConnectionTable::ConnectionTable(std::size_t cap, std::size_t reserve)
    : cap_(std::max<std::size_t>(cap, 1)),
      vouchable_(cap_ - std::min(cap_, std::max<std::size_t>(reserve, 1))) {}

ConnectionTable::~ConnectionTable() {
  for (Place* place : places_)
    delete place;
}

ConnectionTable::Place& ConnectionTable::admit(Close close) {
  Close evicted;
  auto place = std::make_unique<Place>();
  place->ticks_ = &ticks_;
  place->close_ = std::move(close);
  place->active();
  Place& admitted = *place;
  {
    const std::lock_guard lock(mutex_);
    if (open_ >= cap_) {
      // At least `reserve` open connections are tokenless, so one is found.
      Place* oldest = nullptr;
      std::uint64_t oldest_active = 0;
      for (Place* candidate : places_) {
        if (candidate->vouched_ || candidate->evicted_) continue;
        const auto active = candidate->last_active_.load(std::memory_order_relaxed);
        if (oldest == nullptr || active < oldest_active) {
          oldest = candidate;
          oldest_active = active;
        }
      }
      if (oldest != nullptr) {
        oldest->evicted_ = true;
        evicted = std::move(oldest->close_);
        --open_;
      }
    }
    place->index_ = places_.size();
    places_.push_back(place.release());
    ++open_;
  }
  // Runs after the lock is released, so a close function may call back into the table. It was
  // moved out of its place, so it survives the place's removal.
  if (evicted) evicted();
  return admitted;
}

bool ConnectionTable::vouch(Place& place) {
  const std::lock_guard lock(mutex_);
  if (place.vouched_) return true;
  if (place.evicted_ || vouched_ >= vouchable_) return false;
  place.vouched_ = true;
  ++vouched_;
  return true;
}

void ConnectionTable::remove(Place& place) {
  const std::lock_guard lock(mutex_);
  if (place.vouched_) --vouched_;
  // An evicted place already left the open count in admit.
  if (!place.evicted_) --open_;
  Place* last = places_.back();
  // Removing index 0 of three moves the place at index 2 there; for the last place itself, both
  // assignments change nothing.
  places_[place.index_] = last;
  last->index_ = place.index_;
  places_.pop_back();
  delete &place;
}

std::size_t ConnectionTable::size() const {
  const std::lock_guard lock(mutex_);
  return open_;
}

}  // namespace pelm::control_api
