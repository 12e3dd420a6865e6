#include "control_api/connection_table.hpp"

#include <algorithm>
#include <utility>

namespace pelm::control_api {

std::list<ConnectionTable::Entry>::iterator ConnectionTable::find_locked(Id id) {
  return std::find_if(entries_.begin(), entries_.end(),
                      [id](const Entry& entry) { return entry.id == id; });
}

std::optional<ConnectionTable::Id> ConnectionTable::admit(Close close) {
  Close evicted;
  Id id = 0;
  {
    const std::lock_guard lock(mutex_);
    if (entries_.size() >= cap_) {
      auto oldest = entries_.end();
      for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (!it->held && (oldest == entries_.end() || it->since < oldest->since)) oldest = it;
      }
      if (oldest == entries_.end()) return std::nullopt;
      evicted = std::move(oldest->close);
      entries_.erase(oldest);
    }
    id = next_id_++;
    entries_.push_back(Entry{id, std::move(close), false, ++clock_});
  }
  if (evicted) evicted();
  return id;
}

void ConnectionTable::hold(Id id) {
  const std::lock_guard lock(mutex_);
  if (const auto it = find_locked(id); it != entries_.end()) it->held = true;
}

void ConnectionTable::release(Id id) {
  const std::lock_guard lock(mutex_);
  if (const auto it = find_locked(id); it != entries_.end() && it->held) {
    it->held = false;
    it->since = ++clock_;
  }
}

void ConnectionTable::remove(Id id) {
  const std::lock_guard lock(mutex_);
  if (const auto it = find_locked(id); it != entries_.end()) entries_.erase(it);
}

std::size_t ConnectionTable::size() const {
  const std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace pelm::control_api
