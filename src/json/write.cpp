// The JSON writer: compact and two-space indented text from sorted or ordered values.

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include "base/utf8.hpp"
#include "json/json.hpp"

namespace pelm::json {

void append_double(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  if (value == 0) {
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
  if (p < sci_end && *p == '+') ++p;
  std::from_chars(p, sci_end, exponent);

  const int kk = exponent + 1;  // 10^(kk-1) <= value < 10^kk
  const int k = kk - length;    // value = digits * 10^k
  if (k >= 0 && kk <= 16) {
    out.append(digits, static_cast<std::size_t>(length));
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out.append(digits, static_cast<std::size_t>(kk));
    out.push_back('.');
    out.append(digits + kk, static_cast<std::size_t>(length - kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out.append(digits, static_cast<std::size_t>(length));
  } else {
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
  for (int c = 0x20; c < 0x80; ++c)
    verbatim[static_cast<std::size_t>(c)] = c != '"' && c != '\\';
  return verbatim;
}();

// Appends `text` escaped. Returns false, having appended nothing, when `text` is not valid UTF-8.
bool append_escaped(std::string& out, std::string_view text) {
  const std::size_t mark = out.size();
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

template <class J>
class Writer {
 public:
  Writer(std::string& out, bool pretty) : out_(out), pretty_(pretty) {}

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
      case nlohmann::json::value_t::binary: out_.append("null", 4); break;
      case nlohmann::json::value_t::array: {
        const auto& arr = v.template get_ref<const typename J::array_t&>();
        if (arr.empty()) {
          out_ += "[]";
          break;
        }
        out_.push_back('[');
        bool first = true;
        for (const auto& item : arr) {
          if (!first) out_.push_back(',');
          first = false;
          newline(indent + 1);
          value(item, indent + 1);
        }
        newline(indent);
        out_.push_back(']');
        break;
      }
      case nlohmann::json::value_t::object: {
        const auto& obj = v.template get_ref<const typename J::object_t&>();
        if (obj.empty()) {
          out_ += "{}";
          break;
        }
        out_.push_back('{');
        bool first = true;
        for (const auto& [key, item] : obj) {
          if (!first) out_.push_back(',');
          first = false;
          newline(indent + 1);
          append_string(out_, key);
          out_.push_back(':');
          if (pretty_) out_.push_back(' ');
          value(item, indent + 1);
        }
        newline(indent);
        out_.push_back('}');
        break;
      }
    }
  }

 private:
  std::string& out_;
  bool pretty_;

  template <class I>
  void append_int(I v) {
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, res.ptr);
  }

  void newline(std::size_t indent) {
    if (pretty_) append_line_break(out_, indent);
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
  if (std::all_of(text.begin(), text.end(),
                  [](char c) { return kVerbatim[static_cast<unsigned char>(c)]; })) {
    // The quotes and the room between them in one step, then the text over the room.
    const std::size_t at = out.size();
    out.append(text.size() + 2, '"');
    if (!text.empty()) std::memcpy(out.data() + at + 1, text.data(), text.size());
    return;
  }
  out.push_back('"');
  if (!append_escaped(out, text)) append_escaped(out, utf8::decode_lossy(text));
  out.push_back('"');
}

void append_line_break(std::string& out, std::size_t indent) {
  // A line feed and the spaces of the levels most documents reach.
  static constexpr std::string_view kBreak =
      "\n                                                                ";
  const std::size_t width = 1 + indent * 2;
  if (width <= kBreak.size()) {
    out.append(kBreak.data(), width);
  } else {
    out.push_back('\n');
    out.append(indent * 2, ' ');
  }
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
void append_pretty(std::string& out, const Value& value, std::size_t indent) {
  Writer<Value>(out, true).value(value, indent);
}
void append_pretty(std::string& out, const OrderedValue& value, std::size_t indent) {
  Writer<OrderedValue>(out, true).value(value, indent);
}
void append_compact(std::string& out, const Value& value) {
  Writer<Value>(out, false).value(value, 0);
}

namespace {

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
    default: return OrderedValue(nullptr);
  }
}

}  // namespace pelm::json
