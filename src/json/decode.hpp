#pragma once
// Table-driven decoding and encoding of records.
//
// A record is a plain struct that declares its JSON name and its members (the table's parts are
// in json/record_fields.hpp, which a record's header includes; this codec is included only where
// records are read or written):
//
//   struct AssetQuery {
//     std::optional<std::uint64_t> offset;
//     ...
//     static constexpr std::string_view kJsonName = "AssetQuery";
//     static constexpr auto json_fields() {
//       using namespace pelm::json;
//       return std::tuple{field("offset", &AssetQuery::offset, Read::Optional), ...};
//     }
//   };
//
// The table is in declaration order. A record reads from a JSON object (members by name,
// undeclared ones ignored) or from an array of its members in declaration order, and fails
// with the reader's standard texts ("missing field `x`", "invalid type: null, expected a
// string", ...). Reading from text appends " at line L column C".
// A record that declares `Value::object_t extra` and `kJsonKeepsUnknown = true` keeps the
// members it does not declare, writes them after its own, and reads only from an object.

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "json/json.hpp"
#include "json/record_fields.hpp"
#include "json/text.hpp"

namespace pelm::json {

template <class T>
concept JsonRecord = requires {
  { T::kJsonName } -> std::convertible_to<std::string_view>;
  T::json_fields();
};

template <class T>
concept KeepsUnknown = JsonRecord<T> && requires(T t) {
  requires T::kJsonKeepsUnknown;
  { t.extra } -> std::same_as<Value::object_t&>;
};

template <class E>
concept JsonEnum = std::is_enum_v<E> && requires {
  EnumTexts<E>::kTexts;
};

// A failure while decoding: the reader's text and the offset (in text sources) where
// reading stopped. Only the decoding functions below throw and catch it.
struct DecodeFailure {
  std::string message;
  std::size_t offset = 0;
};

namespace detail {

enum class Kind : std::uint8_t { Null, Bool, Int, UInt, Double, String, Array, Object };

std::string describe_double(double v);
std::string debug_quote(std::string_view s);

// A JSON value seen through one interface, whether it came from a Value or from text.
class ValueSource {
 public:
  static constexpr bool kFromText = false;
  explicit ValueSource(const Value& v) : v_(&v) {}
  Kind kind() const {
    switch (v_->type()) {
      case Value::value_t::boolean: return Kind::Bool;
      case Value::value_t::number_integer: return Kind::Int;
      case Value::value_t::number_unsigned: return Kind::UInt;
      case Value::value_t::number_float: return Kind::Double;
      case Value::value_t::string: return Kind::String;
      case Value::value_t::array: return Kind::Array;
      case Value::value_t::object: return Kind::Object;
      default: return Kind::Null;
    }
  }
  bool boolean() const { return v_->get<bool>(); }
  std::int64_t int_value() const { return v_->get<std::int64_t>(); }
  std::uint64_t uint_value() const { return v_->get<std::uint64_t>(); }
  double double_value() const { return v_->get<double>(); }
  const std::string& string() const { return v_->get_ref<const std::string&>(); }
  std::size_t size() const { return v_->size(); }
  ValueSource item(std::size_t i) const { return ValueSource((*v_)[i]); }
  template <class F>
  void each_member(F&& f) const {
    for (const auto& [key, value] : v_->get_ref<const Value::object_t&>()) {
      f(key, std::size_t{0}, ValueSource(value));
    }
  }
  Value to_value() const { return *v_; }
  std::size_t begin() const { return 0; }
  std::size_t end() const { return 0; }
  std::size_t item_begin(std::size_t) const { return 0; }

 private:
  const Value* v_;
};

class TextSource {
 public:
  static constexpr bool kFromText = true;
  explicit TextSource(const TextNode& n) : n_(&n) {}
  Kind kind() const { return static_cast<Kind>(n_->kind); }
  bool boolean() const { return n_->boolean; }
  std::int64_t int_value() const { return n_->int_value; }
  std::uint64_t uint_value() const { return n_->uint_value; }
  double double_value() const { return n_->double_value; }
  const std::string& string() const { return n_->string; }
  std::size_t size() const { return kind() == Kind::Array ? n_->items.size() : n_->members.size(); }
  TextSource item(std::size_t i) const { return TextSource(n_->items[i]); }
  template <class F>
  void each_member(F&& f) const {
    for (const auto& m : n_->members)
      f(m.key, m.after_key, TextSource(m.value.front()));
  }
  Value to_value() const { return n_->to_value(); }
  std::size_t begin() const { return n_->begin; }
  std::size_t end() const { return n_->end; }
  std::size_t item_begin(std::size_t i) const { return n_->items[i].begin; }

 private:
  const TextNode* n_;
};

// "null", "boolean `true`", "integer `5`", "floating point `1.5`", "string \"a\"",
// "sequence", "map".
template <class S>
std::string unexpected(const S& s) {
  switch (s.kind()) {
    case Kind::Null: return "null";
    case Kind::Bool: return s.boolean() ? "boolean `true`" : "boolean `false`";
    case Kind::Int: return "integer `" + std::to_string(s.int_value()) + "`";
    case Kind::UInt: return "integer `" + std::to_string(s.uint_value()) + "`";
    case Kind::Double: return "floating point `" + describe_double(s.double_value()) + "`";
    case Kind::String: return "string " + debug_quote(s.string());
    case Kind::Array: return "sequence";
    case Kind::Object: return "map";
  }
  return "null";
}

// Where reading stops when a value has the wrong kind: past a scalar, before a container.
template <class S>
std::size_t stop_of(const S& s) {
  return (s.kind() == Kind::Array || s.kind() == Kind::Object) ? s.begin() : s.end();
}

template <class S>
[[noreturn]] void invalid_type(const S& s, std::string_view expected) {
  throw DecodeFailure{"invalid type: " + unexpected(s) + ", expected " + std::string(expected),
                      stop_of(s)};
}

template <class S>
[[noreturn]] void invalid_integer(const S& s, std::string_view expected) {
  std::string text =
      s.kind() == Kind::Int ? std::to_string(s.int_value()) : std::to_string(s.uint_value());
  throw DecodeFailure{"invalid value: integer `" + text + "`, expected " + std::string(expected),
                      s.end()};
}

template <class T>
struct Codec;  // read(S, T&), write<J>(const T&) and append_text for each member type

// Starts the next item of an array or member of an object being written, `indent` levels deep:
// the comma after the one before, the line break, and for a member its quoted name and ": ".
inline void text_next(std::string& out, bool& first, std::size_t indent,
                      const std::string_view* name = nullptr) {
  const bool comma = !first;
  first = false;
  if (name == nullptr) {
    append_pretty_item_start(out, comma, indent + 1);
  } else {
    append_pretty_member_start(out, comma, indent + 1, *name);
  }
}

// Ends an array or object begun with `open`: "[]" or "{}" when nothing was written.
inline void text_close(std::string& out, bool first, std::size_t indent, char close) {
  append_pretty_close(out, first, indent, close);
}

template <class I>
void text_integer(std::string& out, I v) {
  char digits[24];
  out.append(digits, std::to_chars(digits, digits + sizeof digits, v).ptr);
}

// Appends the indented text of `v`, `indent` levels deep, in declared record order. A codec
// without its own append_text goes through its ordered value.
template <class T>
void append_text(std::string& out, const T& v, std::size_t indent) {
  if constexpr (requires { Codec<T>::append_text(out, v, indent); }) {
    Codec<T>::append_text(out, v, indent);
  } else {
    append_pretty(out, Codec<T>::template write<OrderedValue>(v), indent);
  }
}

// Appends the compact text of `v` with every object's members in name order: the bytes of
// write(Codec<T>::write<Value>(v)). A codec without its own append_sorted goes through its value.
template <class T>
void append_sorted(std::string& out, const T& v) {
  if constexpr (requires { Codec<T>::append_sorted(out, v); }) {
    Codec<T>::append_sorted(out, v);
  } else {
    append_compact(out, Codec<T>::template write<Value>(v));
  }
}

// Starts the next member of an object being written compactly: the comma after the one
// before, the quoted name and ":".
inline void sorted_next(std::string& out, bool& first, std::string_view name) {
  append_compact_member_start(out, !first, name);
  first = false;
}

template <>
struct Codec<std::string> {
  template <class S>
  static void read(const S& s, std::string& out) {
    if (s.kind() != Kind::String) invalid_type(s, "a string");
    out = s.string();
  }
  template <class J>
  static J write(const std::string& v) {
    return J(v);
  }
  static void append_text(std::string& out, const std::string& v, std::size_t) {
    append_string(out, v);
  }
  static void append_sorted(std::string& out, const std::string& v) { append_string(out, v); }
};

template <>
struct Codec<bool> {
  template <class S>
  static void read(const S& s, bool& out) {
    if (s.kind() != Kind::Bool) invalid_type(s, "a boolean");
    out = s.boolean();
  }
  template <class J>
  static J write(bool v) {
    return J(v);
  }
  static void append_text(std::string& out, bool v, std::size_t) {
    out.append(v ? std::string_view("true") : std::string_view("false"));
  }
  static void append_sorted(std::string& out, bool v) { append_text(out, v, 0); }
};

template <>
struct Codec<std::int64_t> {
  template <class S>
  static void read(const S& s, std::int64_t& out) {
    if (s.kind() == Kind::Int) {
      out = s.int_value();
    } else if (s.kind() == Kind::UInt) {
      if (s.uint_value() > static_cast<std::uint64_t>(INT64_MAX)) invalid_integer(s, "i64");
      out = static_cast<std::int64_t>(s.uint_value());
    } else {
      invalid_type(s, "i64");
    }
  }
  template <class J>
  static J write(std::int64_t v) {
    return J(v);
  }
  static void append_text(std::string& out, std::int64_t v, std::size_t) { text_integer(out, v); }
  static void append_sorted(std::string& out, std::int64_t v) { text_integer(out, v); }
};

// Unsigned members are sizes: counts, offsets and limits.
template <>
struct Codec<std::uint64_t> {
  template <class S>
  static void read(const S& s, std::uint64_t& out) {
    if (s.kind() == Kind::UInt) {
      out = s.uint_value();
    } else if (s.kind() == Kind::Int) {
      if (s.int_value() < 0) invalid_integer(s, "usize");
      out = static_cast<std::uint64_t>(s.int_value());
    } else {
      invalid_type(s, "usize");
    }
  }
  template <class J>
  static J write(std::uint64_t v) {
    return J(v);
  }
  static void append_text(std::string& out, std::uint64_t v, std::size_t) { text_integer(out, v); }
  static void append_sorted(std::string& out, std::uint64_t v) { text_integer(out, v); }
};

template <>
struct Codec<double> {
  template <class S>
  static void read(const S& s, double& out) {
    switch (s.kind()) {
      case Kind::Int: out = static_cast<double>(s.int_value()); break;
      case Kind::UInt: out = static_cast<double>(s.uint_value()); break;
      case Kind::Double: out = s.double_value(); break;
      default: invalid_type(s, "f64");
    }
  }
  template <class J>
  static J write(double v) {
    return std::isfinite(v) ? J(v) : J(nullptr);
  }
  // append_double writes a number that is not finite as null.
  static void append_text(std::string& out, double v, std::size_t) { append_double(out, v); }
  static void append_sorted(std::string& out, double v) { append_double(out, v); }
};

template <>
struct Codec<Value> {
  template <class S>
  static void read(const S& s, Value& out) {
    out = s.to_value();
  }
  template <class J>
  static J write(const Value& v) {
    if constexpr (std::is_same_v<J, Value>) {
      return v;
    } else {
      return to_ordered(v);
    }
  }
  // A value's members are in name order either way.
  static void append_text(std::string& out, const Value& v, std::size_t indent) {
    append_pretty(out, v, indent);
  }
  static void append_sorted(std::string& out, const Value& v) { append_compact(out, v); }
};

template <class T>
struct Codec<std::optional<T>> {
  template <class S>
  static void read(const S& s, std::optional<T>& out) {
    if (s.kind() == Kind::Null) {
      out.reset();
      return;
    }
    T value{};
    Codec<T>::read(s, value);
    out = std::move(value);
  }
  template <class J>
  static J write(const std::optional<T>& v) {
    return v ? Codec<T>::template write<J>(*v) : J(nullptr);
  }
  static void append_text(std::string& out, const std::optional<T>& v, std::size_t indent) {
    if (v) {
      detail::append_text(out, *v, indent);
    } else {
      out.append("null", 4);
    }
  }
  static void append_sorted(std::string& out, const std::optional<T>& v) {
    if (v) {
      detail::append_sorted(out, *v);
    } else {
      out.append("null", 4);
    }
  }
};

// A member shared between copies of its record (never changed once made): read into a new
// object, written as that object, null when there is none.
template <class T>
struct Codec<std::shared_ptr<const T>> {
  template <class S>
  static void read(const S& s, std::shared_ptr<const T>& out) {
    T value{};
    Codec<T>::read(s, value);
    out = std::make_shared<const T>(std::move(value));
  }
  template <class J>
  static J write(const std::shared_ptr<const T>& v) {
    return v ? Codec<T>::template write<J>(*v) : J(nullptr);
  }
  static void append_text(std::string& out, const std::shared_ptr<const T>& v, std::size_t indent) {
    if (v) {
      detail::append_text(out, *v, indent);
    } else {
      out.append("null", 4);
    }
  }
  static void append_sorted(std::string& out, const std::shared_ptr<const T>& v) {
    if (v) {
      detail::append_sorted(out, *v);
    } else {
      out.append("null", 4);
    }
  }
};

template <class T>
struct Codec<std::vector<T>> {
  template <class S>
  static void read(const S& s, std::vector<T>& out) {
    if (s.kind() != Kind::Array) invalid_type(s, "a sequence");
    out.clear();
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
      T value{};
      Codec<T>::read(s.item(i), value);
      out.push_back(std::move(value));
    }
  }
  template <class J>
  static J write(const std::vector<T>& v) {
    J out(J::value_t::array);
    for (const auto& item : v)
      out.push_back(Codec<T>::template write<J>(item));
    return out;
  }
  static void append_text(std::string& out, const std::vector<T>& v, std::size_t indent) {
    out.push_back('[');
    bool first = true;
    for (const auto& item : v) {
      text_next(out, first, indent);
      detail::append_text(out, item, indent + 1);
    }
    text_close(out, first, indent, ']');
  }
  static void append_sorted(std::string& out, const std::vector<T>& v) {
    out.push_back('[');
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i > 0) out.push_back(',');
      detail::append_sorted(out, v[i]);
    }
    out.push_back(']');
  }
};

template <class J>
void append_member(J& object, const std::string& key, J&& value) {
  if constexpr (std::is_same_v<J, OrderedValue>) {
    auto& members = static_cast<OrderedValue::object_t::Container&>(
        object.template get_ref<OrderedValue::object_t&>());
    members.emplace_back(key, std::move(value));
  } else {
    object.template get_ref<Value::object_t&>().insert_or_assign(key, std::move(value));
  }
}

template <class T>
struct Codec<std::map<std::string, T>> {
  template <class S>
  static void read(const S& s, std::map<std::string, T>& out) {
    if (s.kind() != Kind::Object) invalid_type(s, "a map");
    out.clear();
    s.each_member([&](const std::string& key, std::size_t, const auto& value) {
      T item{};
      Codec<T>::read(value, item);
      out.insert_or_assign(key, std::move(item));
    });
  }
  template <class J>
  static J write(const std::map<std::string, T>& v) {
    J out(J::value_t::object);
    for (const auto& [key, item] : v)
      append_member(out, key, Codec<T>::template write<J>(item));
    return out;
  }
  static void append_text(std::string& out, const std::map<std::string, T>& v, std::size_t indent) {
    out.push_back('{');
    bool first = true;
    for (const auto& [key, item] : v) {
      const std::string_view name = key;
      text_next(out, first, indent, &name);
      detail::append_text(out, item, indent + 1);
    }
    text_close(out, first, indent, '}');
  }
  static void append_sorted(std::string& out, const std::map<std::string, T>& v) {
    out.push_back('{');
    bool first = true;
    for (const auto& [key, item] : v) {
      sorted_next(out, first, key);
      detail::append_sorted(out, item);
    }
    out.push_back('}');
  }
};

template <JsonEnum E>
struct Codec<E> {
  template <class S>
  static void read(const S& s, E& out) {
    if (s.kind() != Kind::String) {
      if constexpr (S::kFromText) {
        throw DecodeFailure{"expected value", s.begin() + 1};
      } else {
        invalid_type(s, "string or map");
      }
    }
    for (const auto& [value, text] : EnumTexts<E>::kTexts) {
      if (s.string() == text) {
        out = value;
        return;
      }
    }
    // Built by appending: g++ 12 warns falsely (-Wrestrict) on chains of string operator+.
    const auto& texts = EnumTexts<E>::kTexts;
    auto quoted = [](std::string& out, std::string_view text) {
      out.push_back('`');
      out.append(text);
      out.push_back('`');
    };
    std::string message = "unknown variant ";
    quoted(message, s.string());
    message.append(", expected ");
    if (texts.size() == 1) {
      quoted(message, texts[0].second);
    } else if (texts.size() == 2) {
      quoted(message, texts[0].second);
      message.append(" or ");
      quoted(message, texts[1].second);
    } else {
      message.append("one of ");
      for (std::size_t i = 0; i < texts.size(); ++i) {
        if (i > 0) message.append(", ");
        quoted(message, texts[i].second);
      }
    }
    throw DecodeFailure{std::move(message), s.end()};
  }
  template <class J>
  static J write(E v) {
    for (const auto& [value, text] : EnumTexts<E>::kTexts) {
      if (value == v) return J(std::string(text));
    }
    return J(nullptr);
  }
  static void append_text(std::string& out, E v, std::size_t) {
    for (const auto& [value, text] : EnumTexts<E>::kTexts) {
      if (value == v) {
        append_string(out, text);
        return;
      }
    }
    out.append("null", 4);
  }
  static void append_sorted(std::string& out, E v) { append_text(out, v, 0); }
};

template <class Tuple, class F>
constexpr void for_each_indexed(const Tuple& t, F&& f) {
  std::apply(
      [&](const auto&... items) {
        std::size_t i = 0;
        (f(items, i++), ...);
      },
      t);
}

template <class M>
bool is_empty_member(const M& m) {
  if constexpr (requires { m.empty(); }) {
    return m.empty();
  } else if constexpr (requires { m.has_value(); }) {
    return !m.has_value();
  } else {
    return false;
  }
}

template <JsonRecord R>
struct Codec<R> {
  static constexpr std::size_t kCount = std::tuple_size_v<decltype(R::json_fields())>;

  static std::string expected() { return "struct " + std::string(R::kJsonName); }
  static std::string expected_length() {
    return "struct " + std::string(R::kJsonName) + " with " + std::to_string(kCount) + " elements";
  }

  template <class S>
  static void read(const S& s, R& out) {
    if (s.kind() == Kind::Object) {
      read_object(s, out);
    } else if (s.kind() == Kind::Array && !KeepsUnknown<R>) {
      read_array(s, out);
    } else {
      invalid_type(s, expected());
    }
  }

  template <class S>
  static void read_object(const S& s, R& out) {
    constexpr auto fields = R::json_fields();
    std::array<bool, kCount> seen{};
    s.each_member([&](const std::string& key, std::size_t after_key, const auto& value) {
      bool matched = false;
      for_each_indexed(fields, [&](const auto& f, std::size_t i) {
        if (matched || (key != f.name && (f.alias.empty() || key != f.alias))) return;
        matched = true;
        if (seen[i]) {
          throw DecodeFailure{"duplicate field `" + std::string(f.name) + "`", after_key};
        }
        seen[i] = true;
        read_member(f, value, out);
      });
      if constexpr (KeepsUnknown<R>) {
        if (!matched) out.extra.insert_or_assign(key, value.to_value());
      }
    });
    for_each_indexed(fields, [&](const auto& f, std::size_t i) {
      // Optional members stay absent, defaulted ones keep their initial value.
      if (!seen[i] && f.read == Read::Required) {
        throw DecodeFailure{"missing field `" + std::string(f.name) + "`", s.end()};
      }
    });
  }

  template <class F, class S>
  static void read_member(const F& f, const S& value, R& out) {
    using M = std::remove_reference_t<decltype(out.*(f.member))>;
    Codec<M>::read(value, out.*(f.member));
  }

  template <class S>
  static void read_array(const S& s, R& out) {
    const std::size_t length = s.size();
    for_each_indexed(R::json_fields(), [&](const auto& f, std::size_t i) {
      if (i < length) {
        read_member(f, s.item(i), out);
      } else if (f.read != Read::Default && f.read != Read::OptionalTail) {
        throw DecodeFailure{
            "invalid length " + std::to_string(i) + ", expected " + expected_length(), s.end()};
      }
    });
    if (length > kCount) {
      if constexpr (S::kFromText) {
        throw DecodeFailure{"trailing characters", s.item_begin(kCount) + 1};
      } else {
        throw DecodeFailure{
            "invalid length " + std::to_string(length) + ", expected fewer elements in array",
            s.end()};
      }
    }
  }

  template <class J>
  static J write(const R& r) {
    J out(J::value_t::object);
    std::apply([&](const auto&... f) { (write_member<J>(out, f, r), ...); }, R::json_fields());
    if constexpr (KeepsUnknown<R>) {
      for (const auto& [key, value] : r.extra) {
        append_member(out, key, Codec<Value>::template write<J>(value));
      }
    }
    return out;
  }

  template <class J, class F>
  static void write_member(J& out, const F& f, const R& r) {
    const auto& m = r.*(f.member);
    if (f.write == Write::Never) return;
    if ((f.write == Write::OmitWhenAbsent || f.write == Write::OmitWhenEmpty) &&
        is_empty_member(m)) {
      return;
    }
    using M = std::remove_cvref_t<decltype(m)>;
    append_member(out, std::string(f.name), Codec<M>::template write<J>(m));
  }

  // The members as write<OrderedValue> orders them, written straight to text.
  static void append_text(std::string& out, const R& r, std::size_t indent) {
    out.push_back('{');
    bool first = true;
    const auto member = [&](std::string_view name, const auto& value) {
      text_next(out, first, indent, &name);
      detail::append_text(out, value, indent + 1);
    };
    std::apply(
        [&](const auto&... f) {
          (
              [&] {
                const auto& m = r.*(f.member);
                if (f.write == Write::Never) return;
                if ((f.write == Write::OmitWhenAbsent || f.write == Write::OmitWhenEmpty) &&
                    is_empty_member(m)) {
                  return;
                }
                member(f.name, m);
              }(),
              ...);
        },
        R::json_fields());
    if constexpr (KeepsUnknown<R>) {
      for (const auto& [key, value] : r.extra)
        member(key, value);
    }
    text_close(out, first, indent, '}');
  }

  // The members' names in declaration order, and their indices in name order (the order of
  // the members of a Value object).
  static constexpr std::array<std::string_view, kCount> kNames = [] {
    std::array<std::string_view, kCount> names{};
    for_each_indexed(R::json_fields(), [&](const auto& f, std::size_t i) { names[i] = f.name; });
    return names;
  }();
  static constexpr std::array<std::size_t, kCount> kNameOrder = [] {
    std::array<std::size_t, kCount> order{};
    for (std::size_t i = 0; i < kCount; ++i)
      order[i] = i;
    std::sort(order.begin(), order.end(),
              [](std::size_t a, std::size_t b) { return kNames[a] < kNames[b]; });
    return order;
  }();

  // Appends member I as write<Value> would write it, or nothing when it is left out.
  template <std::size_t I>
  static void append_sorted_member(std::string& out, const R& r, bool& first) {
    constexpr auto f = std::get<I>(R::json_fields());
    if constexpr (f.write != Write::Never) {
      const auto& m = r.*(f.member);
      if ((f.write == Write::OmitWhenAbsent || f.write == Write::OmitWhenEmpty) &&
          is_empty_member(m)) {
        return;
      }
      sorted_next(out, first, f.name);
      detail::append_sorted(out, m);
    }
  }
  using SortedMemberWriter = void (*)(std::string&, const R&, bool&);
  static constexpr std::array<SortedMemberWriter, kCount> kSortedMembers =
      []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<SortedMemberWriter, kCount>{&append_sorted_member<I>...};
  }
  (std::make_index_sequence<kCount>{});

  // The members as write<Value> orders them, written straight to compact text. A kept unknown
  // member of a declared member's name replaces it there too.
  static void append_sorted(std::string& out, const R& r) {
    out.push_back('{');
    bool first = true;
    if constexpr (KeepsUnknown<R>) {
      auto unknown = r.extra.begin();
      const auto unknown_end = r.extra.end();
      const auto append_unknown = [&] {
        sorted_next(out, first, unknown->first);
        append_compact(out, unknown->second);
        ++unknown;
      };
      for (const std::size_t i : kNameOrder) {
        while (unknown != unknown_end && std::string_view(unknown->first) < kNames[i])
          append_unknown();
        if (unknown != unknown_end && unknown->first == kNames[i]) {
          append_unknown();
        } else {
          kSortedMembers[i](out, r, first);
        }
      }
      while (unknown != unknown_end)
        append_unknown();
    } else {
      for (const std::size_t i : kNameOrder)
        kSortedMembers[i](out, r, first);
    }
    out.push_back('}');
  }
};

template <class T, class S>
void read_any(const S& s, T& out) {
  Codec<T>::read(s, out);
}

}  // namespace detail

// Decodes a JSON value into T (a record, a list of records, a text, ...).
template <class T>
Result<T> decode(const Value& value) {
  try {
    T out{};
    detail::read_any(detail::ValueSource(value), out);
    return out;
  } catch (const DecodeFailure& f) {
    return fail(f.message);
  }
}

// Decodes request text into T; failures carry " at line L column C".
template <class T>
Result<T> decode_text(std::string_view text) {
  auto tree = parse_text(text);
  if (!tree) return fail_from(tree);
  try {
    T out{};
    detail::read_any(detail::TextSource(*tree), out);
    return out;
  } catch (const DecodeFailure& f) {
    return fail(f.message + at_position(text, f.offset));
  }
}

// The value of T with objects in name order.
template <class T>
Value encode(const T& v) {
  return detail::Codec<T>::template write<Value>(v);
}

// The value of T with records in their declared order, for text written straight to files.
template <class T>
OrderedValue encode_ordered(const T& v) {
  return detail::Codec<T>::template write<OrderedValue>(v);
}

// The compact text of T with every object's members in name order: the bytes of
// write(encode(v)), written straight out without building the value.
template <class T>
std::string write_sorted(const T& v) {
  std::string out;
  detail::append_sorted(out, v);
  return out;
}
// Appends that text, for a caller that knows how much room to make first.
template <class T>
void append_sorted(std::string& out, const T& v) {
  detail::append_sorted(out, v);
}

// The indented text of T with records in their declared order: the bytes of
// write_pretty(encode_ordered(v)), written straight out without building the ordered value.
template <class T>
std::string write_ordered_pretty(const T& v) {
  std::string out;
  detail::append_text(out, v, 0);
  return out;
}
// Appends that text, for a caller that knows how much room to make first.
template <class T>
void append_ordered_pretty(std::string& out, const T& v) {
  detail::append_text(out, v, 0);
}

}  // namespace pelm::json
