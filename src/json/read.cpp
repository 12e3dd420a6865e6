// The strict JSON reader. One recursive-descent parser serves two builders: one makes
// nlohmann values directly (the common road), the other a positioned tree for decoders whose
// failures name a line and a column. Failure texts and positions follow one convention:
// the position is just past the byte at which reading stopped.

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "base/utf8.hpp"
#include "json/json.hpp"
#include "json/text.hpp"
#include "json/text_reader.hpp"

namespace pelm::json {
namespace {

// Reasons a read can stop. Parser code throws one inside a SyntaxFailure and code_text gives its
// wording, so a new enumerator needs a case there too.
enum class Code {
  EofWhileParsingList,
  EofWhileParsingObject,
  EofWhileParsingString,
  EofWhileParsingValue,
  ExpectedColon,
  ExpectedListCommaOrEnd,
  ExpectedObjectCommaOrEnd,
  ExpectedSomeIdent,
  ExpectedSomeValue,
  InvalidEscape,
  InvalidNumber,
  NumberOutOfRange,
  InvalidUnicodeCodePoint,
  ControlCharacterWhileParsingString,
  KeyMustBeAString,
  LoneLeadingSurrogateInHexEscape,
  TrailingComma,
  TrailingCharacters,
  UnexpectedEndOfHexEscape,
  RecursionLimitExceeded,
};

const char* code_text(Code code) {
  switch (code) {
    case Code::EofWhileParsingList: return "EOF while parsing a list";
    case Code::EofWhileParsingObject: return "EOF while parsing an object";
    case Code::EofWhileParsingString: return "EOF while parsing a string";
    case Code::EofWhileParsingValue: return "EOF while parsing a value";
    case Code::ExpectedColon: return "expected `:`";
    case Code::ExpectedListCommaOrEnd: return "expected `,` or `]`";
    case Code::ExpectedObjectCommaOrEnd: return "expected `,` or `}`";
    case Code::ExpectedSomeIdent: return "expected ident";
    case Code::ExpectedSomeValue: return "expected value";
    case Code::InvalidEscape: return "invalid escape";
    case Code::InvalidNumber: return "invalid number";
    case Code::NumberOutOfRange: return "number out of range";
    case Code::InvalidUnicodeCodePoint: return "invalid unicode code point";
    case Code::ControlCharacterWhileParsingString:
      return "control character (\\u0000-\\u001F) found while parsing a string";
    case Code::KeyMustBeAString: return "key must be a string";
    case Code::LoneLeadingSurrogateInHexEscape: return "lone leading surrogate in hex escape";
    case Code::TrailingComma: return "trailing comma";
    case Code::TrailingCharacters: return "trailing characters";
    case Code::UnexpectedEndOfHexEscape: return "unexpected end of hex escape";
    case Code::RecursionLimitExceeded: return "recursion limit exceeded";
  }
  // Reached only by a value that has no case above.
  return "invalid JSON";
}

// Thrown inside the parser only; parse() and parse_text() turn it into an Error.
struct SyntaxFailure {
  Code code;
  // Lies between 0 and the text length; peek_fail caps it there. at_position turns it into a line
  // and a column.
  std::size_t offset;  // reading stopped just before this offset
};

// Builds nlohmann values.
struct ValueBuilder {
  using Node = Value;
  using Object = Value;
  using Array = Value;
  static Node null(std::size_t, std::size_t) { return Value(nullptr); }
  static Node boolean(bool b, std::size_t, std::size_t) { return Value(b); }
  static Node int_number(std::int64_t v, std::size_t, std::size_t) { return Value(v); }
  static Node uint_number(std::uint64_t v, std::size_t, std::size_t) { return Value(v); }
  static Node double_number(double v, std::size_t, std::size_t) { return Value(v); }
  static Node string(std::string&& s, std::size_t, std::size_t) { return Value(std::move(s)); }
  static Array begin_array(std::size_t) { return Value(Value::value_t::array); }
  static void push(Array& a, Node&& n) { a.get_ref<Value::array_t&>().push_back(std::move(n)); }
  static Node end_array(Array&& a, std::size_t) { return std::move(a); }
  static Object begin_object(std::size_t) { return Value(Value::value_t::object); }
  static void add(Object& o, std::string&& key, std::size_t, Node&& n) {
    auto& map = o.get_ref<Value::object_t&>();
    // try_emplace leaves its arguments unmoved when the key already exists, which is why n can
    // still be moved on the next line. For {"a":1,"a":2} the second call finds "a" and replaces 1
    // with 2.
    auto [it, inserted] = map.try_emplace(std::move(key), std::move(n));
    if (!inserted) it->second = std::move(n);
  }
  static Node end_object(Object&& o, std::size_t) { return std::move(o); }
};

// Builds the positioned tree.
struct TreeBuilder {
  using Node = TextNode;
  using Object = TextNode;
  using Array = TextNode;
  static Node make(TextNode::Kind kind, std::size_t b, std::size_t e) {
    TextNode n;
    n.kind = kind;
    n.begin = b;
    n.end = e;
    return n;
  }
  static Node null(std::size_t b, std::size_t e) { return make(TextNode::Kind::Null, b, e); }
  static Node boolean(bool v, std::size_t b, std::size_t e) {
    auto n = make(TextNode::Kind::Bool, b, e);
    n.boolean = v;
    return n;
  }
  static Node int_number(std::int64_t v, std::size_t b, std::size_t e) {
    auto n = make(TextNode::Kind::Int, b, e);
    n.int_value = v;
    return n;
  }
  static Node uint_number(std::uint64_t v, std::size_t b, std::size_t e) {
    auto n = make(TextNode::Kind::UInt, b, e);
    n.uint_value = v;
    return n;
  }
  static Node double_number(double v, std::size_t b, std::size_t e) {
    auto n = make(TextNode::Kind::Double, b, e);
    n.double_value = v;
    return n;
  }
  static Node string(std::string&& s, std::size_t b, std::size_t e) {
    auto n = make(TextNode::Kind::String, b, e);
    n.string = std::move(s);
    return n;
  }
  // The end offset is a placeholder equal to the start until end_array sets it just past the
  // closing bracket; begin_object and end_object work the same way.
  static Array begin_array(std::size_t b) { return make(TextNode::Kind::Array, b, b); }
  static void push(Array& a, Node&& n) { a.items.push_back(std::move(n)); }
  static Node end_array(Array&& a, std::size_t e) {
    a.end = e;
    return std::move(a);
  }
  static Object begin_object(std::size_t b) { return make(TextNode::Kind::Object, b, b); }
  // Appends without looking for an earlier member of the same name, so repeated keys all stay in
  // text order and node_value settles them later. The member's value is a container that receives
  // exactly one node here, and node_value relies on that when it takes front().
  static void add(Object& o, std::string&& key, std::size_t after_key, Node&& n) {
    TextMember m;
    m.key = std::move(key);
    m.after_key = after_key;
    m.value.push_back(std::move(n));
    o.members.push_back(std::move(m));
  }
  static Node end_object(Object&& o, std::size_t e) {
    o.end = e;
    return std::move(o);
  }
};

// Builds nothing: the text is read and checked as for a value, and dropped.
struct SkipBuilder {
  struct Node {};
  using Object = Node;
  using Array = Node;
  static Node null(std::size_t, std::size_t) { return {}; }
  static Node boolean(bool, std::size_t, std::size_t) { return {}; }
  static Node int_number(std::int64_t, std::size_t, std::size_t) { return {}; }
  static Node uint_number(std::uint64_t, std::size_t, std::size_t) { return {}; }
  static Node double_number(double, std::size_t, std::size_t) { return {}; }
  static Node string(std::string&&, std::size_t, std::size_t) { return {}; }
  static Array begin_array(std::size_t) { return {}; }
  static void push(Array&, Node&&) {}
  static Node end_array(Array&&, std::size_t) { return {}; }
  static Object begin_object(std::size_t) { return {}; }
  static void add(Object&, std::string&&, std::size_t, Node&&) {}
  static Node end_object(Object&&, std::size_t) { return {}; }
};

inline bool is_ws(unsigned char c) {
  return c == ' ' || c == '\n' || c == '\t' || c == '\r';
}

// Returns 0 to 15, or -1 for a byte that is no hex digit; parse_hex4 depends on the negative
// result.
int hex_digit(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Expects a code point up to 0x10FFFF that is not a surrogate, which parse_string ensures by
// combining or refusing surrogates first. Example: 0xE9 takes the two-byte branch and gives 0xC0|3
// = C3, then 0x80|0x29 = A9.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// A cursor over text it does not own, so the text must outlive the parser. Methods move i_ forward
// as they take bytes and report trouble by throwing SyntaxFailure, which leaves i_ wherever the
// read stopped. The cursor and the single steps are public because TextReader's lambdas drive them
// directly.
template <class B>
class Parser {
 public:
  explicit Parser(std::string_view text, std::size_t at = 0)
      : s_(reinterpret_cast<const unsigned char*>(text.data())), n_(text.size()), i_(at) {}

  // Whitespace may surround the value, but nothing else may follow it. For "1 2" the second digit
  // sits at offset 2, so the failure is reported at offset 3.
  typename B::Node parse_document() {
    auto node = parse_value(0);
    skip_ws();
    if (i_ < n_) peek_fail(Code::TrailingCharacters);
    return node;
  }

  // The pieces below are also the steps of TextReader, which runs them from its own offset.
  const unsigned char* s_;
  std::size_t n_;
  // Never passes n_: bytes are read after a bounds check, and parse_hex4 counts on this when it
  // subtracts.
  std::size_t i_ = 0;

  std::string_view text() const { return {reinterpret_cast<const char*>(s_), n_}; }

  // Failure at the byte we looked at but did not take.
  [[noreturn]] void peek_fail(Code code) { throw SyntaxFailure{code, std::min(i_ + 1, n_)}; }
  // Failure after the bytes taken so far.
  [[noreturn]] void fail_here(Code code) { throw SyntaxFailure{code, i_}; }

  void skip_ws() {
    while (i_ < n_ && is_ws(s_[i_]))
      ++i_;
  }

  // depth is the number of containers already open around this value. What follows a literal or a
  // number is not examined here: "nullx" yields null and leaves the x for the caller, which
  // refuses it as a missing comma, a missing bracket or trailing characters.
  typename B::Node parse_value(std::size_t depth) {
    skip_ws();
    if (i_ >= n_) peek_fail(Code::EofWhileParsingValue);
    std::size_t begin = i_;
    switch (s_[i_]) {
      case 'n':
        ++i_;
        expect_ident("ull");
        return B::null(begin, i_);
      case 't':
        ++i_;
        expect_ident("rue");
        return B::boolean(true, begin, i_);
      case 'f':
        ++i_;
        expect_ident("alse");
        return B::boolean(false, begin, i_);
      case '"': {
        ++i_;
        std::string str = parse_string();
        return B::string(std::move(str), begin, i_);
      }
      // The container about to open counts itself, so a top-level array has depth 1. Its items are
      // parsed with that same depth, and the increment happens here again for nested ones.
      case '[': return parse_array(depth + 1);
      case '{': return parse_object(depth + 1);
      case '-': return parse_number();
      default:
        if (s_[i_] >= '0' && s_[i_] <= '9') return parse_number();
        peek_fail(Code::ExpectedSomeValue);
    }
  }

  // Matches the rest of a literal whose first letter is already taken. The byte is consumed before
  // it is compared, so "nulx" fails at offset 4, just past the x, while "nul" fails at offset 3 as
  // end of input.
  void expect_ident(const char* rest) {
    for (const char* r = rest; *r != '\0'; ++r) {
      if (i_ >= n_) fail_here(Code::EofWhileParsingValue);
      if (s_[i_++] != static_cast<unsigned char>(*r)) fail_here(Code::ExpectedSomeIdent);
    }
  }

  // The cursor must be on a digit or a minus sign, since the first byte is read without a bounds
  // check. The scan enforces the JSON grammar while summing the integer part; the kind is chosen
  // afterwards. 5 becomes unsigned, -5 signed, and 5.0 or 5e0 a double.
  typename B::Node parse_number() {
    std::size_t begin = i_;
    bool negative = false;
    if (s_[i_] == '-') {
      negative = true;
      ++i_;
    }
    if (i_ >= n_) fail_here(Code::EofWhileParsingValue);
    unsigned char c = s_[i_++];
    std::uint64_t magnitude = 0;
    bool overflow = false;
    if (c == '0') {
      // A zero may not be followed by another digit, so "01" fails. The digit has not been taken
      // yet, hence peek_fail rather than fail_here.
      if (i_ < n_ && s_[i_] >= '0' && s_[i_] <= '9') peek_fail(Code::InvalidNumber);
    } else if (c >= '1' && c <= '9') {
      magnitude = c - '0';
      while (i_ < n_ && s_[i_] >= '0' && s_[i_] <= '9') {
        unsigned d = s_[i_] - '0';
        // Tests before multiplying, because unsigned arithmetic would wrap silently. With
        // magnitude 1844674407370955161 a next digit of 5 still fits (the maximum is
        // 18446744073709551615), while 6 sets the flag. Once set it stays set, and the wrapped
        // magnitude is not used.
        if (magnitude > (UINT64_MAX - d) / 10) overflow = true;
        magnitude = magnitude * 10 + d;
        ++i_;
      }
    } else {
      fail_here(Code::InvalidNumber);
    }
    bool is_float = false;
    if (i_ < n_ && s_[i_] == '.') {
      is_float = true;
      ++i_;
      if (i_ >= n_) fail_here(Code::EofWhileParsingValue);
      if (!(s_[i_] >= '0' && s_[i_] <= '9')) {
        // Takes the offending byte first, so that fail_here reports the offset just past it. The
        // exponent branch below does the same.
        ++i_;
        fail_here(Code::InvalidNumber);
      }
      while (i_ < n_ && s_[i_] >= '0' && s_[i_] <= '9')
        ++i_;
    }
    if (i_ < n_ && (s_[i_] == 'e' || s_[i_] == 'E')) {
      is_float = true;
      ++i_;
      if (i_ < n_ && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (i_ >= n_) fail_here(Code::EofWhileParsingValue);
      if (!(s_[i_] >= '0' && s_[i_] <= '9')) {
        ++i_;
        fail_here(Code::InvalidNumber);
      }
      while (i_ < n_ && s_[i_] >= '0' && s_[i_] <= '9')
        ++i_;
    }
    if (!is_float && !overflow) {
      if (!negative) return B::uint_number(magnitude, begin, i_);
      // Negative integers fit down to -9223372036854775808, whose magnitude is one more than
      // INT64_MAX. Anything lower falls through and is read as a double.
      if (magnitude <= static_cast<std::uint64_t>(INT64_MAX) + 1) {
        // The lowest value is named outright: its magnitude does not fit in int64_t, so it cannot
        // be made by casting and then negating.
        std::int64_t v = magnitude == static_cast<std::uint64_t>(INT64_MAX) + 1
                             ? INT64_MIN
                             : -static_cast<std::int64_t>(magnitude);
        return B::int_number(v, begin, i_);
      }
    }
    const char* first = reinterpret_cast<const char*>(s_ + begin);
    const char* last = reinterpret_cast<const char*>(s_ + i_);
    double value = 0;
    // Reached by numbers with a fraction or an exponent and by integers too large for 64 bits;
    // 18446744073709551616 becomes a double near 1.8e19. from_chars ignores the locale, and the
    // scan above has already fixed where the number ends.
    auto res = std::from_chars(first, last, value);
    if (res.ec == std::errc::result_out_of_range) {
      // Overflow is an error; underflow reads as zero (or the nearest subnormal).
      std::string copy(first, last);
      errno = 0;
      // from_chars gives the same error for too large and too small and leaves value unset, so
      // strtod tells them apart: 1e400 gives HUGE_VAL and is refused, 1e-400 gives 0 and is
      // accepted. strtod needs a terminated string, which is why the text is copied.
      value = std::strtod(copy.c_str(), nullptr);
      if (value == HUGE_VAL || value == -HUGE_VAL) fail_here(Code::NumberOutOfRange);
    } else if (res.ec != std::errc()) {
      fail_here(Code::InvalidNumber);
    }
    return B::double_number(value, begin, i_);
  }

  std::uint32_t parse_hex4() {
    // Written as a subtraction so that nothing can run past the end; i_ is at most n_, so it
    // cannot wrap. With fewer than four bytes left the cursor jumps to the end, and the failure is
    // placed there.
    if (n_ - i_ < 4) {
      i_ = n_;
      fail_here(Code::EofWhileParsingString);
    }
    std::uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      // The cursor moves before the check, so a bad digit is reported just past itself.
      int d = hex_digit(s_[i_++]);
      if (d < 0) fail_here(Code::InvalidEscape);
      v = (v << 4) | static_cast<std::uint32_t>(d);
    }
    return v;
  }

  // Called just after the opening quote; leaves i_ just after the closing quote.
  std::string parse_string() {
    std::string out;
    // Start of the bytes not yet copied to out. Unescaped stretches are appended in one go when a
    // quote or a backslash is met: for ab\ncd that is "ab", then the newline, then "cd".
    std::size_t run = i_;
    for (;;) {
      // Fast scan over plain ASCII.
      while (i_ < n_) {
        unsigned char c = s_[i_];
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++i_;
      }
      if (i_ >= n_) fail_here(Code::EofWhileParsingString);
      unsigned char c = s_[i_];
      if (c == '"') {
        out.append(reinterpret_cast<const char*>(s_ + run), i_ - run);
        ++i_;
        return out;
      }
      if (c >= 0x80) {
        // Checks one whole multi-byte sequence and steps over it without copying; it stays part of
        // the current run. A length of 0 means the sequence is invalid, and the failure is placed
        // just past its first byte.
        std::size_t len = utf8::sequence_length(text(), i_);
        if (len == 0) {
          ++i_;
          fail_here(Code::InvalidUnicodeCodePoint);
        }
        i_ += len;
        continue;
      }
      if (c < 0x20) {
        ++i_;
        fail_here(Code::ControlCharacterWhileParsingString);
      }
      // An escape.
      out.append(reinterpret_cast<const char*>(s_ + run), i_ - run);
      ++i_;
      if (i_ >= n_) fail_here(Code::EofWhileParsingString);
      unsigned char e = s_[i_++];
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          std::uint32_t cp = parse_hex4();
          // A trailing surrogate has no meaning without a leading one before it, so it is refused
          // when it comes first.
          if (cp >= 0xDC00 && cp <= 0xDFFF) fail_here(Code::LoneLeadingSurrogateInHexEscape);
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (i_ >= n_) fail_here(Code::EofWhileParsingString);
            if (s_[i_] != '\\') {
              ++i_;
              fail_here(Code::UnexpectedEndOfHexEscape);
            }
            ++i_;
            if (i_ >= n_) fail_here(Code::EofWhileParsingString);
            if (s_[i_] != 'u') {
              ++i_;
              fail_here(Code::UnexpectedEndOfHexEscape);
            }
            ++i_;
            std::uint32_t low = parse_hex4();
            if (low < 0xDC00 || low > 0xDFFF) fail_here(Code::LoneLeadingSurrogateInHexEscape);
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          append_utf8(out, cp);
          break;
        }
        default: fail_here(Code::InvalidEscape);
      }
      // The escape is already in out in decoded form, so the next run starts after it; otherwise
      // its raw bytes would be copied as well.
      run = i_;
    }
  }

  // depth includes the container being opened, so kMaxDepth nested levels are accepted and the
  // next one is refused. It must run before any child is parsed, because the limit is also what
  // bounds the recursion on the call stack. The cursor is still on the opening bracket, so the
  // failure lands just past it.
  void enter(std::size_t depth) {
    if (depth > kMaxDepth) peek_fail(Code::RecursionLimitExceeded);
  }

  // Expects the cursor on the opening bracket. The empty array is settled before the loop, which
  // lets the loop treat a closing bracket in item position as an error.
  typename B::Node parse_array(std::size_t depth) {
    enter(depth);
    auto array = B::begin_array(i_);
    ++i_;
    skip_ws();
    if (i_ < n_ && s_[i_] == ']') {
      ++i_;
      return B::end_array(std::move(array), i_);
    }
    for (;;) {
      skip_ws();
      if (i_ >= n_) peek_fail(Code::EofWhileParsingValue);
      // Only a comma can lead here, as an empty array has already returned. "[1,]" fails at offset
      // 4, just past the bracket.
      if (s_[i_] == ']') peek_fail(Code::TrailingComma);
      B::push(array, parse_value(depth));
      skip_ws();
      if (i_ >= n_) peek_fail(Code::EofWhileParsingList);
      if (s_[i_] == ',') {
        ++i_;
        continue;
      }
      if (s_[i_] == ']') {
        ++i_;
        return B::end_array(std::move(array), i_);
      }
      peek_fail(Code::ExpectedListCommaOrEnd);
    }
  }

  typename B::Node parse_object(std::size_t depth) {
    enter(depth);
    auto object = B::begin_object(i_);
    ++i_;
    skip_ws();
    if (i_ >= n_) peek_fail(Code::EofWhileParsingObject);
    if (s_[i_] == '}') {
      ++i_;
      return B::end_object(std::move(object), i_);
    }
    bool first = true;
    for (;;) {
      skip_ws();
      if (i_ >= n_) peek_fail(Code::EofWhileParsingValue);
      if (s_[i_] != '"') {
        // Tells a comma before the closing brace from any other byte that cannot start a key, such
        // as the 1 in {1:2}.
        if (!first && s_[i_] == '}') peek_fail(Code::TrailingComma);
        peek_fail(Code::KeyMustBeAString);
      }
      first = false;
      ++i_;
      std::string key = parse_string();
      skip_ws();
      // Taken after the whitespace that follows the key, so in valid text it is the offset of the
      // colon: 5 for {"a" :1}. TreeBuilder stores it with the member.
      std::size_t after_key = i_;
      if (i_ >= n_) peek_fail(Code::EofWhileParsingObject);
      if (s_[i_] != ':') peek_fail(Code::ExpectedColon);
      ++i_;
      B::add(object, std::move(key), after_key, parse_value(depth));
      skip_ws();
      if (i_ >= n_) peek_fail(Code::EofWhileParsingObject);
      if (s_[i_] == ',') {
        ++i_;
        continue;
      }
      if (s_[i_] == '}') {
        ++i_;
        return B::end_object(std::move(object), i_);
      }
      peek_fail(Code::ExpectedObjectCommaOrEnd);
    }
  }
};

template <class B>
Result<typename B::Node> run_parser(std::string_view text) {
  // Turns both failures a parse is expected to raise into a Result. A syntax failure gets its text
  // and position joined here; running out of memory has no position. Other exceptions pass
  // through.
  try {
    Parser<B> parser(text);
    return parser.parse_document();
  } catch (const SyntaxFailure& f) {
    return fail(std::string(code_text(f.code)) + at_position(text, f.offset));
  } catch (const std::bad_alloc&) {
    return fail("out of memory while parsing JSON");
  }
}

}  // namespace

TextPosition position_of_offset(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  std::string_view before = text.substr(0, offset);
  std::size_t last_newline = before.rfind('\n');
  std::size_t line_start = last_newline == std::string_view::npos ? 0 : last_newline + 1;
  TextPosition pos;
  pos.line = 1;
  // line_start is just past the last newline before the offset, so this loop counts that newline
  // too.
  for (std::size_t k = 0; k < line_start; ++k) {
    if (text[k] == '\n') ++pos.line;
  }
  pos.column = offset - line_start;
  return pos;
}

std::string at_position(std::string_view text, std::size_t offset) {
  TextPosition pos = position_of_offset(text, offset);
  return " at line " + std::to_string(pos.line) + " column " + std::to_string(pos.column);
}

Result<Value> parse(std::string_view text) {
  return run_parser<ValueBuilder>(text);
}

// Sizes the result without building or checking it: one pass over the bytes adds a fixed cost for
// each opening bracket, string, scalar and colon. Malformed text gets a figure as well. For
// [1,"ab"] the sum is sizeof(Value) + 3 * kSlot + kArray + kString + 2.
std::size_t estimated_decoded_bytes(std::string_view text) {
  // What each piece costs once built, allocator overhead included: a value's slot in its
  // container (a vector may hold twice the room it uses), a string's heap object and bytes, an
  // array's or object's heap object, and an object member's tree node (key and value).
  constexpr std::size_t kSlot = 2 * sizeof(Value);
  constexpr std::size_t kString = sizeof(std::string) + 16;
  constexpr std::size_t kArray = sizeof(Value::array_t) + 16;
  constexpr std::size_t kObject = sizeof(Value::object_t) + 16;
  constexpr std::size_t kMember = 32 + sizeof(std::string) + sizeof(Value) + 16;
  std::size_t total = sizeof(Value);
  const std::size_t size = text.size();
  for (std::size_t i = 0; i < size; ++i) {
    switch (text[i]) {
      case '"': {
        // A backslash skips the byte after it, so an escaped quote does not end the string. That
        // jump can carry i past the end of an unfinished text, hence the min below.
        const std::size_t begin = ++i;
        while (i < size && text[i] != '"')
          i += text[i] == '\\' ? 2 : 1;
        // Counts the raw length between the quotes. Escapes are longer in the text than decoded,
        // so this does not fall short of the string's bytes. Keys pass through here too, on top of
        // the kMember added at their colon.
        total += kSlot + kString + (std::min(i, size) - begin);
        break;
      }
      case '[': total += kSlot + kArray; break;
      case '{': total += kSlot + kObject; break;
      case ':': total += kMember; break;
      case 't':
      case 'f':
      case 'n':
      case '-':
      case '0':
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7':
      case '8':
      case '9': {
        // One scalar: its slot; the rest of its letters or digits belong to it.
        total += kSlot;
        // Stops before the delimiter so that the outer loop still sees it; a colon swallowed here
        // would go uncounted.
        while (i + 1 < size && text[i + 1] != ',' && text[i + 1] != ']' && text[i + 1] != '}' &&
               text[i + 1] != ' ' && text[i + 1] != '\n' && text[i + 1] != '\r' &&
               text[i + 1] != '\t' && text[i + 1] != ':')
          ++i;
        break;
      }
      default: break;
    }
  }
  return total;
}

Result<TextNode> parse_text(std::string_view text) {
  return run_parser<TreeBuilder>(text);
}

namespace {

// The node's value as J builds it: Value (members by name, the last of a repeated one wins) or
// OrderedValue (members in text order, a repeated one where it came first, with its last value).
template <class J>
J node_value(const TextNode& node) {
  using Kind = TextNode::Kind;
  // Recurses through items and members, so its depth follows the nesting of the tree; for trees
  // from parse_text that is bounded by the parser's limit.
  switch (node.kind) {
    case Kind::Null: return J(nullptr);
    case Kind::Bool: return J(node.boolean);
    case Kind::Int: return J(node.int_value);
    case Kind::UInt: return J(node.uint_value);
    case Kind::Double: return J(node.double_value);
    case Kind::String: return J(node.string);
    case Kind::Array: {
      J out(J::value_t::array);
      auto& arr = out.template get_ref<typename J::array_t&>();
      arr.reserve(node.items.size());
      for (const auto& item : node.items)
        arr.push_back(node_value<J>(item));
      return out;
    }
    case Kind::Object: {
      J out(J::value_t::object);
      // operator[] creates a missing member and otherwise overwrites the one already there, which
      // gives both J types their handling of repeated keys.
      for (const auto& m : node.members)
        out[m.key] = node_value<J>(m.value.front());
      return out;
    }
  }
  return J(nullptr);
}

}  // namespace

Value TextNode::to_value() const {
  return node_value<Value>(*this);
}

OrderedValue TextNode::to_ordered_value() const {
  return node_value<OrderedValue>(*this);
}

// Goes through the positioned tree because it keeps members in text order, while the Value built
// by parse is keyed by name.
Result<OrderedValue> parse_ordered(std::string_view text) {
  auto tree = parse_text(text);
  if (!tree) return fail_from(tree);
  return tree->to_ordered_value();
}

// The usual way to run a step, with values built as parse would build them.
template <class Step>
bool TextReader::step(Step&& s) {
  return step_with<ValueBuilder>(std::forward<Step>(s));
}

// Runs s on a fresh Parser placed at the reader's offset and stores the new offset if s succeeds.
// A failure is final: failed_ and error_ are set, and later steps return false without running.
// After a syntax failure at_ holds the failure offset; after running out of memory it stays where
// the step began.
template <class Builder, class Step>
bool TextReader::step_with(Step&& s) {
  if (failed_) return false;
  Parser<Builder> parser(text_, at_);
  try {
    s(parser);
    at_ = parser.i_;
    return true;
  } catch (const SyntaxFailure& f) {
    failed_ = true;
    at_ = f.offset;
    error_ = std::string(code_text(f.code)) + at_position(text_, f.offset);
  } catch (const std::bad_alloc&) {
    failed_ = true;
    error_ = "out of memory while parsing JSON";
  }
  return false;
}

// Judges the next value by its first byte alone, so 't' reports Bool even if the rest is misspelt.
// It moves past whitespace but records no failure. Invalid may mean an earlier failure, the end of
// the text or a byte that starts no value; a read made next yields the error text for the last
// two.
TextReader::Next TextReader::peek() {
  if (failed_) return Next::Invalid;
  while (at_ < text_.size() && is_ws(static_cast<unsigned char>(text_[at_])))
    ++at_;
  if (at_ >= text_.size()) return Next::Invalid;
  switch (text_[at_]) {
    case 'n': return Next::Null;
    case 't':
    case 'f': return Next::Bool;
    case '"': return Next::String;
    case '[': return Next::Array;
    case '{': return Next::Object;
    case '-': return Next::Number;
    default: return text_[at_] >= '0' && text_[at_] <= '9' ? Next::Number : Next::Invalid;
  }
}

// The scalar reads take what parse_value would, and fail where it would (a value of another
// kind is refused as parse refuses a byte no value starts with).
bool TextReader::read_null() {
  return step([](auto& p) {
    p.skip_ws();
    if (p.i_ >= p.n_) p.peek_fail(Code::EofWhileParsingValue);
    if (p.s_[p.i_] != 'n') p.peek_fail(Code::ExpectedSomeValue);
    ++p.i_;
    p.expect_ident("ull");
  });
}

bool TextReader::read_bool(bool& out) {
  return step([&out](auto& p) {
    p.skip_ws();
    if (p.i_ >= p.n_) p.peek_fail(Code::EofWhileParsingValue);
    const unsigned char c = p.s_[p.i_];
    if (c != 't' && c != 'f') p.peek_fail(Code::ExpectedSomeValue);
    ++p.i_;
    p.expect_ident(c == 't' ? "rue" : "alse");
    // Assigned last, so out keeps its old value when the literal is misspelt.
    out = c == 't';
  });
}

bool TextReader::read_number(TextNumber& out) {
  return step([&out](auto& p) {
    p.skip_ws();
    if (p.i_ >= p.n_) p.peek_fail(Code::EofWhileParsingValue);
    const unsigned char c = p.s_[p.i_];
    // This check also meets the precondition of parse_number, which reads its first byte
    // unguarded.
    if (c != '-' && !(c >= '0' && c <= '9')) p.peek_fail(Code::ExpectedSomeValue);
    const Value number = p.parse_number();
    // The unsigned test has to come first, because nlohmann's is_number_integer is true for
    // unsigned numbers too. Non-negative integers therefore come out as UInt, negative ones as
    // Int.
    if (number.is_number_unsigned()) {
      out = {TextNumber::Kind::UInt, 0, number.get<std::uint64_t>(), 0};
    } else if (number.is_number_integer()) {
      out = {TextNumber::Kind::Int, number.get<std::int64_t>(), 0, 0};
    } else {
      out = {TextNumber::Kind::Double, 0, 0, number.get<double>()};
    }
  });
}

bool TextReader::read_string(std::string& out) {
  return step([&out](auto& p) {
    p.skip_ws();
    if (p.i_ >= p.n_) p.peek_fail(Code::EofWhileParsingValue);
    if (p.s_[p.i_] != '"') p.peek_fail(Code::ExpectedSomeValue);
    ++p.i_;
    out = p.parse_string();
  });
}

bool TextReader::read_value(Value& out) {
  // Passing depth_ makes containers entered through the reader count towards the nesting limit, as
  // if the whole text were parsed at once.
  return step([&out, depth = depth_](auto& p) { out = p.parse_value(depth); });
}

bool TextReader::skip_value() {
  return step_with<SkipBuilder>([depth = depth_](auto& p) { p.parse_value(depth); });
}

// Shared by enter_array and enter_object. On success depth_ rises by one, and the later next_item
// or next_member call that meets the closing bracket lowers it again, so the caller has to iterate
// until that call returns false.
bool TextReader::enter(char open) {
  const bool entered = step([open, depth = depth_](auto& p) {
    p.skip_ws();
    if (p.i_ >= p.n_) p.peek_fail(Code::EofWhileParsingValue);
    if (p.s_[p.i_] != static_cast<unsigned char>(open)) p.peek_fail(Code::ExpectedSomeValue);
    // Checked while the cursor is still on the bracket, which puts the failure where parse_array
    // and parse_object would put it.
    p.enter(depth + 1);
    ++p.i_;
  });
  if (entered) {
    ++depth_;
    // Tells the next next_item or next_member call that no comma is due yet.
    fresh_ = true;
  }
  return entered;
}

bool TextReader::enter_array() {
  return enter('[');
}

bool TextReader::enter_object() {
  return enter('{');
}

// The bracket and comma rules of parse_array and parse_object, one item or member at a time.
bool TextReader::next_item() {
  bool more = false;
  const bool stepped = step([&more, fresh = fresh_](auto& p) {
    p.skip_ws();
    if (fresh) {
      if (p.i_ < p.n_ && p.s_[p.i_] == ']') {
        ++p.i_;
        return;
      }
    } else {
      if (p.i_ >= p.n_) p.peek_fail(Code::EofWhileParsingList);
      if (p.s_[p.i_] == ']') {
        ++p.i_;
        return;
      }
      if (p.s_[p.i_] != ',') p.peek_fail(Code::ExpectedListCommaOrEnd);
      ++p.i_;
      p.skip_ws();
    }
    if (p.i_ >= p.n_) p.peek_fail(Code::EofWhileParsingValue);
    if (p.s_[p.i_] == ']') p.peek_fail(Code::TrailingComma);
    more = true;
  });
  // Cleared even at the end of the array: the enclosing container has by then had an item, so its
  // next call must expect a comma or a closing bracket.
  fresh_ = false;
  // Only a closing bracket that was actually taken ends the level; a failure leaves depth_ alone.
  if (stepped && !more) --depth_;
  return stepped && more;
}

// Works like next_item for objects: true means the key and its colon have been taken and the
// cursor is ready for the value. key is assigned before the colon is checked, so it may already
// have changed when the call fails.
bool TextReader::next_member(std::string& key) {
  bool more = false;
  const bool stepped = step([this, &more, &key, fresh = fresh_](auto& p) {
    p.skip_ws();
    if (p.i_ >= p.n_) p.peek_fail(Code::EofWhileParsingObject);
    if (p.s_[p.i_] == '}') {
      ++p.i_;
      return;
    }
    // From the second member on, a comma must come first, and a closing brace right after that
    // comma is an error. In {"a":1,} it is this branch that refuses the brace.
    if (!fresh) {
      if (p.s_[p.i_] != ',') p.peek_fail(Code::ExpectedObjectCommaOrEnd);
      ++p.i_;
      p.skip_ws();
      if (p.i_ >= p.n_) p.peek_fail(Code::EofWhileParsingValue);
      if (p.s_[p.i_] == '}') p.peek_fail(Code::TrailingComma);
    }
    if (p.s_[p.i_] != '"') p.peek_fail(Code::KeyMustBeAString);
    ++p.i_;
    key = p.parse_string();
    p.skip_ws();
    // Same offset that parse_object hands to its builder, kept so that a caller can place a
    // complaint about this member.
    after_key_ = p.i_;
    if (p.i_ >= p.n_) p.peek_fail(Code::EofWhileParsingObject);
    if (p.s_[p.i_] != ':') p.peek_fail(Code::ExpectedColon);
    ++p.i_;
    more = true;
  });
  fresh_ = false;
  if (stepped && !more) --depth_;
  return stepped && more;
}

// To be called once the top-level value has been read; without it, bytes after that value go
// unnoticed.
bool TextReader::finish() {
  return step([](auto& p) {
    p.skip_ws();
    if (p.i_ < p.n_) p.peek_fail(Code::TrailingCharacters);
  });
}

// Lets a caller reject text that is valid JSON but not acceptable to it, in the same message form
// as a syntax failure. The first failure wins: a later call changes nothing. The offset goes only
// into the message, and at_ does not move.
void TextReader::refuse_at(std::string_view message, std::size_t offset) {
  if (failed_) return;
  failed_ = true;
  error_ = std::string(message) + at_position(text_, offset);
}

}  // namespace pelm::json
