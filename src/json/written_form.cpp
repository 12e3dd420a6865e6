// Whether a text is exactly what the compact writer makes of the value it holds.

#include <array>
#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

#include "base/utf8.hpp"
#include "json/json.hpp"
#include "json/written_form.hpp"

namespace pelm::json {
namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// The bytes a string's written form holds as they are: printable ASCII other than '"' and
// '\\' (the writer's own rule).
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x80; ++c)
    plain[static_cast<std::size_t>(c)] = c != '"' && c != '\\';
  return plain;
}();

class WrittenForm {
 public:
  explicit WrittenForm(std::string_view text) : s_(text) {}

  bool whole() { return value(0) && i_ == s_.size(); }

 private:
  bool value(std::size_t depth) {
    if (i_ >= s_.size()) return false;
    switch (s_[i_]) {
      case 'n': return word("null");
      case 't': return word("true");
      case 'f': return word("false");
      case '"': return string(nullptr);
      case '[': return array(depth + 1);
      case '{': return object(depth + 1);
      default: return number();
    }
  }

  bool word(std::string_view w) {
    if (s_.substr(i_, w.size()) != w) return false;
    i_ += w.size();
    return true;
  }

  bool digits() {
    if (i_ >= s_.size() || !is_digit(s_[i_])) return false;
    while (i_ < s_.size() && is_digit(s_[i_]))
      ++i_;
    return true;
  }

  // An integer reads back as itself when it fits the 64-bit types (-0 reads as 0); any other
  // number reads as a double, written in the writer's one form for it.
  bool number() {
    const std::size_t begin = i_;
    const bool negative = s_[i_] == '-';
    if (negative) ++i_;
    if (i_ < s_.size() && s_[i_] == '0') {
      ++i_;
    } else if (!digits()) {
      return false;
    }
    bool floating = false;
    if (i_ < s_.size() && s_[i_] == '.') {
      floating = true;
      ++i_;
      if (!digits()) return false;
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      floating = true;
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (!digits()) return false;
    }
    const std::string_view token = s_.substr(begin, i_ - begin);
    if (!floating) {
      const std::string_view magnitude = token.substr(negative ? 1 : 0);
      std::uint64_t value = 0;
      const auto [end, ec] =
          std::from_chars(magnitude.data(), magnitude.data() + magnitude.size(), value);
      if (ec != std::errc()) return false;
      return !negative || (value != 0 && value <= std::uint64_t{1} << 63);
    }
    double value = 0;
    const auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), value);
    if (ec != std::errc()) return false;
    std::string written;
    append_double(written, value);
    return written == token;
  }

  // The writer escapes '"', '\\' and the control characters (b, f, n, r, t by letter, the
  // others as \u00xx) and nothing else.
  bool string(std::string* decoded) {
    ++i_;  // the opening quote
    while (i_ < s_.size()) {
      const std::size_t run = i_;
      while (i_ < s_.size() && kPlain[static_cast<unsigned char>(s_[i_])])
        ++i_;
      if (decoded != nullptr) decoded->append(s_.substr(run, i_ - run));
      if (i_ >= s_.size()) break;
      const auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        ++i_;
        return true;
      }
      if (c == '\\') {
        if (!escape(decoded)) return false;
      } else if (c < 0x80) {
        return false;  // a control character
      } else {
        const std::size_t length = utf8::sequence_length(s_, i_);
        if (length == 0) return false;
        if (decoded != nullptr) decoded->append(s_.substr(i_, length));
        i_ += length;
      }
    }
    return false;
  }

  bool escape(std::string* decoded) {
    if (i_ + 1 >= s_.size()) return false;
    char c = 0;
    switch (s_[i_ + 1]) {
      case '"': c = '"'; break;
      case '\\': c = '\\'; break;
      case 'b': c = '\b'; break;
      case 'f': c = '\f'; break;
      case 'n': c = '\n'; break;
      case 'r': c = '\r'; break;
      case 't': c = '\t'; break;
      case 'u': {
        constexpr std::string_view kHex = "0123456789abcdef";
        const std::string_view code = s_.substr(i_ + 2, 4);
        if (code.size() != 4 || !code.starts_with("00") || kHex.find(code[2]) > 1 ||
            kHex.find(code[3]) == std::string_view::npos) {
          return false;
        }
        c = static_cast<char>(kHex.find(code[2]) * 16 + kHex.find(code[3]));
        if (c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t') return false;
        i_ += 4;
        break;
      }
      default: return false;
    }
    if (decoded != nullptr) decoded->push_back(c);
    i_ += 2;
    return true;
  }

  bool array(std::size_t depth) {
    if (depth > kMaxDepth) return false;
    ++i_;
    if (i_ < s_.size() && s_[i_] == ']') {
      ++i_;
      return true;
    }
    while (value(depth)) {
      if (i_ >= s_.size()) return false;
      if (s_[i_++] == ']') return true;
      if (s_[i_ - 1] != ',') return false;
    }
    return false;
  }

  // Members in ascending byte order of their names, each name once.
  bool object(std::size_t depth) {
    if (depth > kMaxDepth) return false;
    ++i_;
    if (i_ < s_.size() && s_[i_] == '}') {
      ++i_;
      return true;
    }
    // The names as read: a view of the text when it holds no escape, else decoded.
    std::string_view previous;
    std::string previous_decoded;
    std::string decoded;
    for (bool first = true;; first = false) {
      if (i_ >= s_.size() || s_[i_] != '"') return false;
      const std::size_t begin = i_;
      if (!string(nullptr)) return false;
      std::string_view key = s_.substr(begin + 1, i_ - begin - 2);
      if (key.find('\\') != std::string_view::npos) {
        const std::size_t end = i_;
        i_ = begin;
        decoded.clear();
        string(&decoded);
        i_ = end;
        key = decoded;
      }
      if (!first && !(previous < key)) return false;
      if (i_ >= s_.size() || s_[i_++] != ':') return false;
      if (!value(depth)) return false;
      if (i_ >= s_.size()) return false;
      if (s_[i_++] == '}') return true;
      if (s_[i_ - 1] != ',') return false;
      if (key.data() == decoded.data()) {
        previous_decoded.swap(decoded);
        previous = previous_decoded;
      } else {
        previous = key;
      }
    }
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

}  // namespace

bool is_written_form(std::string_view text) {
  return WrittenForm(text).whole();
}

}  // namespace pelm::json
