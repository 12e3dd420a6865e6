#pragma once
// Decoding that consumes its JSON value: texts, JSON members and extra members are moved out
// of the value into the record rather than copied. Messages are those of json::decode.

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "base/error.hpp"
#include "json/decode.hpp"
#include "json/json.hpp"

namespace pelm::scene::detail {

// A source for the record codecs over a value that may be taken apart while it is read.
// The source of an array element frees what is left of the element once it has been read
// (the codecs read each element once), while that memory is still in the cache.
class MovingValueSource {
 public:
  static constexpr bool kFromText = false;
  explicit MovingValueSource(json::Value& v) : v_(&v) {}
  // Copies never free: only the element source the codec asked for does, when it goes.
  MovingValueSource(const MovingValueSource& other) : v_(other.v_) {}
  MovingValueSource& operator=(const MovingValueSource&) = delete;
  ~MovingValueSource() {
    if (release_) *v_ = nullptr;
  }

  json::detail::Kind kind() const { return json::detail::ValueSource(*v_).kind(); }
  bool boolean() const { return v_->get<bool>(); }
  std::int64_t int_value() const { return v_->get<std::int64_t>(); }
  std::uint64_t uint_value() const { return v_->get<std::uint64_t>(); }
  double double_value() const { return v_->get<double>(); }
  // Returned as an rvalue so that the codecs' `out = s.string()` moves it.
  std::string&& string() const { return std::move(v_->get_ref<std::string&>()); }
  std::size_t size() const { return v_->size(); }
  MovingValueSource item(std::size_t i) const { return MovingValueSource((*v_)[i], true); }
  template <class F>
  void each_member(F&& f) const {
    for (auto& [key, value] : v_->get_ref<json::Value::object_t&>()) {
      f(key, std::size_t{0}, MovingValueSource(value));
    }
  }
  json::Value to_value() const { return std::move(*v_); }
  std::size_t begin() const { return 0; }
  std::size_t end() const { return 0; }
  std::size_t item_begin(std::size_t) const { return 0; }

 private:
  MovingValueSource(json::Value& v, bool release) : v_(&v), release_(release) {}

  json::Value* v_;
  bool release_ = false;
};

template <class T>
Result<T> decode_moving(json::Value&& value) {
  try {
    T out{};
    json::detail::read_any(MovingValueSource(value), out);
    return out;
  } catch (const json::DecodeFailure& f) {
    return fail(f.message);
  }
}

}  // namespace pelm::scene::detail
