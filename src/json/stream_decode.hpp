#pragma once
// Records read straight from JSON text through a TextReader, with the tables of
// json/decode.hpp and without building a JSON value first (only members typed as a JSON value,
// and the undeclared members a record keeps, are built as values).
//
// What a record accepts is what json::decode accepts of the parsed text, with one exception:
// a member given twice is refused ("duplicate field `x`"), as decode_text refuses it, where the
// parsed value would keep the last one. Failures name the reader's position; when a text holds
// several faults, which one is reported may differ from decode_text's choice (that reader
// checks the whole text's syntax first), so a caller that must answer decode's exact message
// for every text decodes the parsed value once this road has failed.
//
// Thread safety: plain functions over the caller's reader.

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "json/decode.hpp"
#include "json/json.hpp"
#include "json/text_reader.hpp"

namespace pelm::json {

namespace detail {

// Refuses the value ahead of the reader as not `expected`, in decode's words: a scalar is
// read to describe it (reading stops past it), a container is named from its bracket.
inline bool refuse_type(TextReader& r, std::string_view expected) {
  std::string seen;
  switch (r.peek()) {
    case TextReader::Next::Array: seen = "sequence"; break;
    case TextReader::Next::Object: seen = "map"; break;
    case TextReader::Next::Invalid: return r.skip_value();  // fails with the reader's words
    default: {
      Value value;
      if (!r.read_value(value)) return false;
      seen = unexpected(ValueSource(value));
    }
  }
  std::string message = "invalid type: ";
  message += seen;
  message += ", expected ";
  message += expected;
  r.refuse(message);
  return false;
}

inline bool refuse_integer(TextReader& r, const TextNumber& n, std::string_view expected) {
  std::string message = "invalid value: integer `";
  message +=
      n.kind == TextNumber::Kind::Int ? std::to_string(n.int_value) : std::to_string(n.uint_value);
  message += "`, expected ";
  message += expected;
  r.refuse(message);
  return false;
}

template <class T>
struct TextRead;  // static bool read(TextReader&, T&)

template <>
struct TextRead<std::string> {
  static bool read(TextReader& r, std::string& out) {
    if (r.peek() != TextReader::Next::String) return refuse_type(r, "a string");
    return r.read_string(out);
  }
};

template <>
struct TextRead<bool> {
  static bool read(TextReader& r, bool& out) {
    if (r.peek() != TextReader::Next::Bool) return refuse_type(r, "a boolean");
    return r.read_bool(out);
  }
};

// An integer member of type I (`expected` names it as decode does): a JSON integer within I's
// range; a number written with a fraction or an exponent is refused even when whole.
template <class I>
bool read_integer(TextReader& r, I& out, std::string_view expected) {
  if (r.peek() != TextReader::Next::Number) return refuse_type(r, expected);
  TextNumber n;
  if (!r.read_number(n)) return false;
  switch (n.kind) {
    case TextNumber::Kind::Int:
      if (!std::in_range<I>(n.int_value)) return refuse_integer(r, n, expected);
      out = static_cast<I>(n.int_value);
      return true;
    case TextNumber::Kind::UInt:
      if (!std::in_range<I>(n.uint_value)) return refuse_integer(r, n, expected);
      out = static_cast<I>(n.uint_value);
      return true;
    case TextNumber::Kind::Double: break;
  }
  r.refuse("invalid type: floating point `" + describe_double(n.double_value) + "`, expected " +
           std::string(expected));
  return false;
}

template <>
struct TextRead<std::int64_t> {
  static bool read(TextReader& r, std::int64_t& out) { return read_integer(r, out, "i64"); }
};

// Unsigned members are sizes: counts, offsets and limits.
template <>
struct TextRead<std::uint64_t> {
  static bool read(TextReader& r, std::uint64_t& out) { return read_integer(r, out, "usize"); }
};

template <>
struct TextRead<double> {
  static bool read(TextReader& r, double& out) {
    if (r.peek() != TextReader::Next::Number) return refuse_type(r, "f64");
    TextNumber n;
    if (!r.read_number(n)) return false;
    switch (n.kind) {
      case TextNumber::Kind::Int: out = static_cast<double>(n.int_value); break;
      case TextNumber::Kind::UInt: out = static_cast<double>(n.uint_value); break;
      case TextNumber::Kind::Double: out = n.double_value; break;
    }
    return true;
  }
};

template <>
struct TextRead<Value> {
  static bool read(TextReader& r, Value& out) { return r.read_value(out); }
};

template <class T>
struct TextRead<std::optional<T>> {
  static bool read(TextReader& r, std::optional<T>& out) {
    if (r.peek() == TextReader::Next::Null) {
      out.reset();
      return r.read_null();
    }
    T value{};
    if (!TextRead<T>::read(r, value)) return false;
    out = std::move(value);
    return true;
  }
};

template <class T>
struct TextRead<std::vector<T>> {
  static bool read(TextReader& r, std::vector<T>& out) {
    if (r.peek() != TextReader::Next::Array) return refuse_type(r, "a sequence");
    out.clear();
    if (!r.enter_array()) return false;
    while (r.next_item()) {
      T value{};
      if (!TextRead<T>::read(r, value)) return false;
      out.push_back(std::move(value));
    }
    return r.ok();
  }
};

template <class T>
struct TextRead<std::map<std::string, T>> {
  static bool read(TextReader& r, std::map<std::string, T>& out) {
    if (r.peek() != TextReader::Next::Object) return refuse_type(r, "a map");
    out.clear();
    if (!r.enter_object()) return false;
    std::string key;
    while (r.next_member(key)) {
      T item{};
      if (!TextRead<T>::read(r, item)) return false;
      out.insert_or_assign(key, std::move(item));
    }
    return r.ok();
  }
};

template <JsonEnum E>
struct TextRead<E> {
  static bool read(TextReader& r, E& out) {
    // decode_text's words for a value of another kind.
    if (r.peek() != TextReader::Next::String) {
      r.refuse_at("expected value", r.offset() + 1);
      return false;
    }
    std::string text;
    if (!r.read_string(text)) return false;
    for (const auto& [value, name] : EnumTexts<E>::kTexts) {
      if (text == name) {
        out = value;
        return true;
      }
    }
    // The decoder of the parsed value words the refusal; only the position is the reader's.
    Value as_text(std::move(text));
    try {
      E ignored{};
      Codec<E>::read(ValueSource(as_text), ignored);
    } catch (const DecodeFailure& f) {
      r.refuse(f.message);
    }
    return false;
  }
};

template <JsonRecord R>
struct TextRead<R> {
  static constexpr auto kFields = R::json_fields();
  static constexpr std::size_t kCount = std::tuple_size_v<decltype(kFields)>;

  static bool read(TextReader& r, R& out) {
    const TextReader::Next next = r.peek();
    if (next == TextReader::Next::Object) return read_object(r, out);
    if (next == TextReader::Next::Array && !KeepsUnknown<R>) return read_array(r, out);
    return refuse_type(r, Codec<R>::expected());
  }

  template <class F>
  static bool read_member(TextReader& r, const F& f, R& out) {
    using M = std::remove_reference_t<decltype(out.*(f.member))>;
    return TextRead<M>::read(r, out.*(f.member));
  }

  static bool read_object(TextReader& r, R& out) {
    if (!r.enter_object()) return false;
    std::array<bool, kCount> seen{};
    std::string key;
    while (r.next_member(key)) {
      bool matched = false;
      bool read = true;
      for_each_indexed(kFields, [&](const auto& f, std::size_t i) {
        if (matched || (key != f.name && (f.alias.empty() || key != f.alias))) return;
        matched = true;
        if (seen[i]) {
          r.refuse_at("duplicate field `" + std::string(f.name) + "`", r.after_key());
          read = false;
          return;
        }
        seen[i] = true;
        read = read_member(r, f, out);
      });
      if (!read) return false;
      if (!matched) {
        if constexpr (KeepsUnknown<R>) {
          Value value;
          if (!r.read_value(value)) return false;
          out.extra.insert_or_assign(key, std::move(value));
        } else {
          if (!r.skip_value()) return false;
        }
      }
    }
    if (!r.ok()) return false;
    bool complete = true;
    for_each_indexed(kFields, [&](const auto& f, std::size_t i) {
      if (complete && !seen[i] && f.read == Read::Required) {
        r.refuse("missing field `" + std::string(f.name) + "`");
        complete = false;
      }
    });
    return complete;
  }

  static bool read_array(TextReader& r, R& out) {
    if (!r.enter_array()) return false;
    std::size_t length = 0;
    while (r.next_item()) {
      if (length == kCount) {
        r.refuse_at("trailing characters", r.offset() + 1);
        return false;
      }
      bool read = true;
      for_each_indexed(kFields, [&](const auto& f, std::size_t i) {
        if (i == length) read = read_member(r, f, out);
      });
      if (!read) return false;
      ++length;
    }
    if (!r.ok()) return false;
    bool complete = true;
    for_each_indexed(kFields, [&](const auto& f, std::size_t i) {
      if (complete && i >= length && f.read != Read::Default && f.read != Read::OptionalTail) {
        r.refuse("invalid length " + std::to_string(i) + ", expected " +
                 Codec<R>::expected_length());
        complete = false;
      }
    });
    return complete;
  }
};

}  // namespace detail

// Reads the next value of `reader` into `out` (a record, a list of records, a text, ...).
// False when the text or the value is refused; reader.error() tells why.
template <class T>
bool read_text_value(TextReader& reader, T& out) {
  return detail::TextRead<T>::read(reader, out);
}

}  // namespace pelm::json
