/*
 * Picks a TextWriter specialization by type at compile time; the writers append to one caller's
 * string and keep no state of their own. Containers and records call the writers of their parts,
 * so that string passes down the whole tree. A record walks its declared members in an order
 * sorted at compile time and merges in extra members where its type keeps them. Within an object
 * the key helpers share one `first` flag, which decides where commas go.
 */
#pragma once
// Writes records straight to compact JSON text, byte for byte what json::write(json::encode(r))
// gives (members in name order, extra members merged in by name, floats with a fraction,
// numbers that are not finite as null), without building a JSON value first.

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "json/decode.hpp"
#include "json/json.hpp"

namespace pelm::scene::detail {

// Left undefined, so a type without a specialization fails to compile. The match is on the exact
// type: a 32-bit integer member would need a writer of its own.
template <class T>
struct TextWriter;

inline void append_key(std::string& out, bool& first, std::string_view key) {
  if (!first) out.push_back(',');
  first = false;
  json::append_string(out, key);
  out.push_back(':');
}

// A declared member name: plain ASCII that needs no escape.
inline void append_declared_key(std::string& out, bool& first, std::string_view name) {
  out += first ? "\"" : ",\"";
  first = false;
  out += name;
  out += "\":";
}

template <class I>
void append_integer(std::string& out, I v) {
  // The longest 64-bit values, such as -9223372036854775808, take 20 characters, so to_chars has
  // room and its error code is not looked at.
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

template <>
struct TextWriter<std::string> {
  static void write(std::string& out, const std::string& v) { json::append_string(out, v); }
};

// json::append_double, with a short road for whole numbers below 2^53 (positions and sizes
// mostly), whose shortest form is their integer digits: 39600 is written "39600.0".
inline void append_number(std::string& out, double v) {
  constexpr double kExactIntegers = 9007199254740992.0;  // 2^53
  // Zero goes to append_double because the cast to an integer would drop the sign of -0.0. NaN and
  // the infinities fail the range test, and 2.5 fails the last one, as trunc gives 2.
  if (v != 0 && std::fabs(v) < kExactIntegers && v == std::trunc(v)) {
    append_integer(out, static_cast<std::int64_t>(v));
    out += ".0";
  } else {
    json::append_double(out, v);
  }
}

template <>
struct TextWriter<double> {
  static void write(std::string& out, double v) { append_number(out, v); }
};

template <>
struct TextWriter<std::int64_t> {
  static void write(std::string& out, std::int64_t v) { append_integer(out, v); }
};

template <>
struct TextWriter<std::uint64_t> {
  static void write(std::string& out, std::uint64_t v) { append_integer(out, v); }
};

template <>
struct TextWriter<bool> {
  static void write(std::string& out, bool v) { out += v ? "true" : "false"; }
};

// The compact text of any JSON value, appended in place (json::write without its own string).
template <>
struct TextWriter<json::Value> {
  static void write(std::string& out, const json::Value& v) {
    using Type = json::Value::value_t;
    switch (v.type()) {
      case Type::boolean: out += v.get<bool>() ? "true" : "false"; break;
      case Type::number_integer: append_integer(out, v.get<std::int64_t>()); break;
      case Type::number_unsigned: append_integer(out, v.get<std::uint64_t>()); break;
      case Type::number_float: append_number(out, v.get<double>()); break;
      case Type::string: json::append_string(out, v.get_ref<const std::string&>()); break;
      case Type::array: {
        out.push_back('[');
        bool first = true;
        for (const auto& item : v.get_ref<const json::Value::array_t&>()) {
          if (!first) out.push_back(',');
          first = false;
          write(out, item);
        }
        out.push_back(']');
        break;
      }
      case Type::object: {
        out.push_back('{');
        bool first = true;
        for (const auto& [key, item] : v.get_ref<const json::Value::object_t&>()) {
          append_key(out, first, key);
          write(out, item);
        }
        out.push_back('}');
        break;
      }
      default: out += "null";
    }
  }
};

// Whether a member is left out is decided earlier, in write_member. An absent value that gets this
// far, such as an array element, still needs its null.
template <class T>
struct TextWriter<std::optional<T>> {
  static void write(std::string& out, const std::optional<T>& v) {
    if (v) {
      TextWriter<T>::write(out, *v);
    } else {
      out += "null";
    }
  }
};

template <class T>
struct TextWriter<std::vector<T>> {
  static void write(std::string& out, const std::vector<T>& v) {
    out.push_back('[');
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i > 0) out.push_back(',');
      TextWriter<T>::write(out, v[i]);
    }
    out.push_back(']');
  }
};

// The positions of a record's fields sorted by member name (byte order).
template <class R>
constexpr auto sorted_field_order() {
  // The fields differ in type and cannot be indexed by a loop variable, so their names are copied
  // to an array and positions are sorted by it. SceneRenderPlan declares documentId,
  // documentRevision and camera first; its order is 2, 0, 1, 5, 3, 4, 7, 6.
  constexpr auto fields = R::json_fields();
  constexpr std::size_t kCount = std::tuple_size_v<decltype(fields)>;
  std::array<std::string_view, kCount> names{};
  std::apply(
      [&](const auto&... f) {
        std::size_t i = 0;
        ((names[i++] = f.name), ...);
      },
      fields);
  std::array<std::size_t, kCount> order{};
  for (std::size_t i = 0; i < kCount; ++i)
    order[i] = i;
  std::sort(order.begin(), order.end(),
            [&](std::size_t a, std::size_t b) { return names[a] < names[b]; });
  return order;
}

template <class R>
inline constexpr auto kFieldOrder = sorted_field_order<R>();

template <json::JsonRecord R>
struct TextWriter<R> {
  static void write(std::string& out, const R& r) {
    static constexpr auto kFields = R::json_fields();
    constexpr std::size_t kCount = std::tuple_size_v<decltype(kFields)>;
    bool first = true;
    out.push_back('{');
    if constexpr (json::KeepsUnknown<R>) {
      // Merging in one pass needs r.extra to iterate in the same byte order as kFieldOrder.
      auto extra = r.extra.begin();
      // Extra members sort in between the declared ones; one that bears a declared name wins
      // over it, as in json::encode.
      auto write_field = [&](const auto& f) {
        while (extra != r.extra.end() && std::string_view(extra->first) < f.name) {
          append_key(out, first, extra->first);
          TextWriter<json::Value>::write(out, extra->second);
          ++extra;
        }
        // The iterator stays put: this extra member is written by the loop above at the next
        // field, or by the loop after the last field. It appears even where the declared member
        // would have been omitted.
        if (extra != r.extra.end() && std::string_view(extra->first) == f.name) return;
        write_member(out, first, f, r);
      };
      // The comma fold runs left to right, so the fields come in sorted order and `extra` only has
      // to move forward.
      [&]<std::size_t... I>(std::index_sequence<I...>) {
        (write_field(std::get<kFieldOrder<R>[I]>(kFields)), ...);
      }
      (std::make_index_sequence<kCount>{});
      for (; extra != r.extra.end(); ++extra) {
        append_key(out, first, extra->first);
        TextWriter<json::Value>::write(out, extra->second);
      }
    } else {
      [&]<std::size_t... I>(std::index_sequence<I...>) {
        (write_member(out, first, std::get<kFieldOrder<R>[I]>(kFields), r), ...);
      }
      (std::make_index_sequence<kCount>{});
    }
    out.push_back('}');
  }

  template <class F>
  static void write_member(std::string& out, bool& first, const F& f, const R& r) {
    const auto& m = r.*(f.member);
    // Plain ifs, not `if constexpr`, so even a member marked Never needs a TextWriter for its
    // type. Returning before the key leaves `first` untouched and so adds no stray comma.
    if (f.write == json::Write::Never) return;
    if ((f.write == json::Write::OmitWhenAbsent || f.write == json::Write::OmitWhenEmpty) &&
        json::detail::is_empty_member(m)) {
      return;
    }
    append_declared_key(out, first, f.name);
    TextWriter<std::remove_cvref_t<decltype(m)>>::write(out, m);
  }
};

}  // namespace pelm::scene::detail
