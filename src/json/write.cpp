// The JSON writer: compact and two-space indented text from sorted or ordered values.

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include "base/utf8.hpp"
#include "json/json.hpp"

namespace pelm::json {

// Turns the shortest scientific digits into plain or exponent notation, depending on where the
// decimal point falls. NaN and the infinities become null, having no JSON number form.
// WrittenForm::number compares its input with this output, so changing a threshold here also
// changes which texts is_written_form accepts.
void append_double(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  if (value == 0) {
    // -0.0 compares equal to 0, so only the sign bit can tell the two apart.
    out += std::signbit(value) ? "-0.0" : "0.0";
    return;
  }
  // The shortest round-trip digits, as "d[.ddd]e[+-]xx".
  char sci[40];
  char* const sci_end =
      std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific).ptr;
  const char* p = sci;
  if (*p == '-') {
    out.push_back('-');
    ++p;
  }
  char digits[24];
  int length = 0;
  for (; p < sci_end && *p != 'e'; ++p) {
    if (*p != '.') digits[length++] = *p;
  }
  int exponent = 0;
  ++p;  // past 'e'
  // std::from_chars takes a leading minus but not a plus, so the plus of "e+03" must be stepped
  // over or the exponent would stay 0.
  if (p < sci_end && *p == '+') ++p;
  std::from_chars(p, sci_end, exponent);

  const int kk = exponent + 1;  // 10^(kk-1) <= value < 10^kk
  const int k = kk - length;    // value = digits * 10^k
  // Whole numbers below 10^16: 1500 arrives as "1.5e+03", giving digits "15", kk 4 and k 2, so two
  // zeros are added and the result is "1500.0". The ".0" makes the number read back as floating
  // rather than as an integer.
  if (k >= 0 && kk <= 16) {
    out.append(digits, static_cast<std::size_t>(length));
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    // The point falls inside the digits: 12.5 has digits "125" and kk 2, which splits them into
    // "12" and "5".
    out.append(digits, static_cast<std::size_t>(kk));
    out.push_back('.');
    out.append(digits + kk, static_cast<std::size_t>(length - kk));
  } else if (kk > -5 && kk <= 0) {
    // Small fractions down to 10^-5: 0.00012 has digits "12" and kk -3, so three zeros follow the
    // point. At 10^-6 kk is -5 and the exponent form takes over.
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out.append(digits, static_cast<std::size_t>(length));
  } else {
    // Everything else gets one digit before the point and an exponent without plus or padding:
    // 10^16 gives "1e16" and 0.0000015 gives "1.5e-6".
    out.push_back(digits[0]);
    if (length > 1) {
      out.push_back('.');
      out.append(digits + 1, static_cast<std::size_t>(length - 1));
    }
    out.push_back('e');
    char exp_text[8];
    out.append(exp_text, std::to_chars(exp_text, exp_text + sizeof exp_text, kk - 1).ptr);
  }
}

namespace {

constexpr char kHex[] = "0123456789abcdef";

// The bytes a string literal holds as they are: printable ASCII other than '"' and '\\'.
constexpr std::array<bool, 256> kVerbatim = [] {
  std::array<bool, 256> verbatim{};
  // The range includes 0x7F, in step with append_escaped, which escapes only bytes below 0x20, the
  // quote and the backslash.
  for (int c = 0x20; c < 0x80; ++c)
    verbatim[static_cast<std::size_t>(c)] = c != '"' && c != '\\';
  return verbatim;
}();

// Appends `text` escaped. Returns false, having appended nothing, when `text` is not valid UTF-8.
bool append_escaped(std::string& out, std::string_view text) {
  // Earlier runs may already be in `out` when a bad sequence turns up; cutting back to this size
  // keeps the promise that a failure appends nothing.
  const std::size_t mark = out.size();
  // Start of the bytes accepted but not yet copied. Plain and multi-byte characters only move `i`,
  // and the whole run is copied once an escape or the end is reached.
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      std::size_t len = utf8::sequence_length(text, i);
      if (len == 0) {
        out.resize(mark);
        return false;
      }
      i += len;
      continue;
    }
    if (c >= 0x20 && c != '"' && c != '\\') {
      ++i;
      continue;
    }
    out.append(text, run, i - run);
    // Both move past the escaped byte, so the next run starts after it. For a"b the run "a" is
    // copied, then the escaped quote, and the closing append adds "b".
    run = ++i;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
  }
  out.append(text, run);
  return true;
}

// An empty text counts as verbatim.
bool is_verbatim(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return kVerbatim[static_cast<unsigned char>(c)]; });
}

// Appends at most `most` bytes in one step: `fill` writes them from the pointer it is given
// and returns the end of what it wrote.
template <class Fill>
void append_in_place(std::string& out, std::size_t most, Fill fill) {
  // `most` must be a true upper bound, because `fill` writes through a raw pointer with no check.
  // It may write less, as when a comma is left out: the returned end sets the final length.
  // Growing can move the buffer, so a text that `fill` copies must not be a view into `out`.
  const std::size_t at = out.size();
  out.resize_and_overwrite(at + most, [&](char* data, std::size_t) {
    return static_cast<std::size_t>(fill(data + at) - data);
  });
}

char* put_text(char* at, std::string_view text) {
  // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!text.empty()) std::memcpy(at, text.data(), text.size());
  return at + text.size();
}

char* put_quoted(char* at, std::string_view text) {
  *at = '"';
  at = put_text(at + 1, text);
  *at = '"';
  return at + 1;
}

// A line feed and the spaces of `indent` levels.
char* put_line_break(char* at, std::size_t indent) {
  *at = '\n';
  std::memset(at + 1, ' ', indent * 2);
  return at + 1 + indent * 2;
}

// Writes sorted and ordered values with the same code, members coming out in the container's own
// order. It recurses once per nesting level and does not check the depth itself; within_max_depth
// is the separate test.
template <class J>
class Writer {
 public:
  Writer(std::string& out, bool pretty) : out_(out), pretty_(pretty) {}

  // `indent` is the level of the line this value starts on: its children go one level deeper and
  // its closing bracket returns to it. Compact output carries the number along without using it.
  void value(const J& v, std::size_t indent) {
    switch (v.type()) {
      case nlohmann::json::value_t::null:
      case nlohmann::json::value_t::discarded: out_.append("null", 4); break;
      case nlohmann::json::value_t::boolean:
        out_.append(*v.template get_ptr<const bool*>() ? std::string_view("true")
                                                       : std::string_view("false"));
        break;
      case nlohmann::json::value_t::number_integer:
        append_int(*v.template get_ptr<const std::int64_t*>());
        break;
      case nlohmann::json::value_t::number_unsigned:
        append_int(*v.template get_ptr<const std::uint64_t*>());
        break;
      case nlohmann::json::value_t::number_float:
        append_double(out_, *v.template get_ptr<const double*>());
        break;
      case nlohmann::json::value_t::string:
        append_string(out_, v.template get_ref<const std::string&>());
        break;
      // JSON has no binary form, so such a value is written as null, as a discarded one is.
      case nlohmann::json::value_t::binary: out_.append("null", 4); break;
      case nlohmann::json::value_t::array: {
        const auto& arr = v.template get_ref<const typename J::array_t&>();
        out_.push_back('[');
        // Serves twice: it holds back the comma before the first item, and if still true after the
        // loop it tells close() that the array was empty.
        bool first = true;
        for (const auto& item : arr) {
          if (pretty_) {
            append_pretty_item_start(out_, !first, indent + 1);
          } else if (!first) {
            out_.push_back(',');
          }
          first = false;
          value(item, indent + 1);
        }
        close(first, indent, ']');
        break;
      }
      case nlohmann::json::value_t::object: {
        const auto& obj = v.template get_ref<const typename J::object_t&>();
        out_.push_back('{');
        bool first = true;
        for (const auto& [key, item] : obj) {
          if (pretty_) {
            append_pretty_member_start(out_, !first, indent + 1, key);
          } else {
            append_compact_member_start(out_, !first, key);
          }
          first = false;
          value(item, indent + 1);
        }
        close(first, indent, '}');
        break;
      }
    }
  }

 private:
  std::string& out_;
  bool pretty_;

  template <class I>
  void append_int(I v) {
    // The longest 64-bit integers take 20 characters, sign included, so the conversion cannot run
    // out of room.
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, res.ptr);
  }

  void close(bool empty, std::size_t indent, char bracket) {
    if (pretty_) {
      append_pretty_close(out_, empty, indent, bracket);
    } else {
      out_.push_back(bracket);
    }
  }
};

template <class J>
std::string write_any(const J& value, bool pretty) {
  std::string out;
  Writer<J>(out, pretty).value(value, 0);
  return out;
}

}  // namespace

void append_string(std::string& out, std::string_view text) {
  // Most texts (names, identifiers) are written as they are: copied in one step.
  if (is_verbatim(text)) {
    append_in_place(out, text.size() + 2, [&](char* at) { return put_quoted(at, text); });
    return;
  }
  out.push_back('"');
  // The failed attempt has removed what it appended, so the second one, on the decode_lossy text,
  // continues right after the opening quote.
  if (!append_escaped(out, text)) append_escaped(out, utf8::decode_lossy(text));
  out.push_back('"');
}

void append_pretty_item_start(std::string& out, bool comma, std::size_t indent) {
  // Room for the comma, the line feed and two spaces per level.
  append_in_place(out, 2 + indent * 2, [&](char* at) {
    if (comma) *at++ = ',';
    return put_line_break(at, indent);
  });
}

void append_pretty_member_start(std::string& out, bool comma, std::size_t indent,
                                std::string_view name) {
  // The single-step path below counts the name at its own length, which holds only when nothing in
  // it needs an escape.
  if (!is_verbatim(name)) {
    append_pretty_item_start(out, comma, indent);
    append_string(out, name);
    out.append(": ", 2);
    return;
  }
  // The 6 covers the comma, the line feed, two quotes, the colon and the space after it.
  append_in_place(out, 6 + indent * 2 + name.size(), [&](char* at) {
    if (comma) *at++ = ',';
    at = put_quoted(put_line_break(at, indent), name);
    return put_text(at, ": ");
  });
}

void append_compact_member_start(std::string& out, bool comma, std::string_view name) {
  if (!is_verbatim(name)) {
    if (comma) out.push_back(',');
    append_string(out, name);
    out.push_back(':');
    return;
  }
  // The 4 covers the comma, two quotes and the colon.
  append_in_place(out, 4 + name.size(), [&](char* at) {
    if (comma) *at++ = ',';
    at = put_quoted(at, name);
    *at = ':';
    return at + 1;
  });
}

// An empty container closes on the same line, giving [] or {}; otherwise the bracket gets its own
// line at the container's level.
void append_pretty_close(std::string& out, bool empty, std::size_t indent, char close) {
  if (empty) {
    out.push_back(close);
    return;
  }
  append_in_place(out, 2 + indent * 2, [&](char* at) {
    at = put_line_break(at, indent);
    *at = close;
    return at + 1;
  });
}

std::string write(const Value& value) {
  return write_any(value, false);
}
std::string write(const OrderedValue& value) {
  return write_any(value, false);
}
std::string write_pretty(const Value& value) {
  return write_any(value, true);
}
std::string write_pretty(const OrderedValue& value) {
  return write_any(value, true);
}
// `indent` is the level of the line the value is placed on. Nothing is put before its first byte,
// so the caller has already written that line's spaces.
void append_pretty(std::string& out, const Value& value, std::size_t indent) {
  Writer<Value>(out, true).value(value, indent);
}
void append_pretty(std::string& out, const OrderedValue& value, std::size_t indent) {
  Writer<OrderedValue>(out, true).value(value, indent);
}
void append_compact(std::string& out, const Value& value) {
  Writer<Value>(out, false).value(value, 0);
}

// Writes the object compactly, letting `member` append the value for `name` in place of the stored
// one. The callback must append exactly one JSON value, since the name and colon are already out.
// If the object has no such member, the callback is not called and nothing is added.
void append_with_member(std::string& out, const Value& object, std::string_view name,
                        const std::function<void(std::string&)>& member) {
  out.push_back('{');
  bool first = true;
  for (const auto& [key, item] : object.items()) {
    append_compact_member_start(out, !first, key);
    first = false;
    if (key == name) {
      member(out);
    } else {
      append_compact(out, item);
    }
  }
  out.push_back('}');
}

namespace {

// `room` is how many more containers may be entered; scalars use none. With room 1, [1] passes and
// [[]] fails, as the inner array finds room 0. The descent stops there, so a very deep value
// cannot drive the recursion beyond the limit.
bool within_depth(const Value& value, std::size_t room) {
  if (!value.is_array() && !value.is_object()) return true;
  if (room == 0) return false;
  for (const auto& item : value) {
    if (!within_depth(item, room - 1)) return false;
  }
  return true;
}

}  // namespace

bool within_max_depth(const Value& value) {
  return within_depth(value, kMaxDepth);
}

// Copies recursively, keeping the sorted order of the members.
OrderedValue to_ordered(const Value& value) {
  switch (value.type()) {
    case Value::value_t::array: {
      OrderedValue out(OrderedValue::value_t::array);
      for (const auto& item : value)
        out.push_back(to_ordered(item));
      return out;
    }
    case Value::value_t::object: {
      OrderedValue out(OrderedValue::value_t::object);
      // Keys of a sorted value are unique: append without the ordered map's lookups.
      auto& members =
          static_cast<OrderedValue::object_t::Container&>(out.get_ref<OrderedValue::object_t&>());
      // Appending directly skips the duplicate check, so this relies on the source being a sorted
      // value with unique keys.
      members.reserve(value.size());
      for (const auto& [key, item] : value.items())
        members.emplace_back(key, to_ordered(item));
      return out;
    }
    case Value::value_t::boolean: return OrderedValue(value.get<bool>());
    case Value::value_t::number_integer: return OrderedValue(value.get<std::int64_t>());
    case Value::value_t::number_unsigned: return OrderedValue(value.get<std::uint64_t>());
    case Value::value_t::number_float: return OrderedValue(value.get<double>());
    case Value::value_t::string: return OrderedValue(value.get_ref<const std::string&>());
    // Null, binary and discarded values all become null, which is also how the writer prints them.
    default: return OrderedValue(nullptr);
  }
}

}  // namespace pelm::json
