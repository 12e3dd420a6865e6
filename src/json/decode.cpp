#include "json/decode.hpp"

#include <cstdio>

namespace pelm::json::detail {

std::string describe_double(double v) {
  std::string out;
  append_double(out, v);
  if (out == "null") {
    if (std::isnan(v)) return "NaN";
    return v > 0 ? "inf" : "-inf";
  }
  return out;
}

// Quotes a text the way the reader's messages show strings: within double quotes, with
// quotes, backslashes and control characters escaped.
std::string debug_quote(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out += "\"";
  return out;
}

}  // namespace pelm::json::detail
