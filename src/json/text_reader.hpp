#pragma once
// Reads one JSON text front to back, a token at a time, without building a value: for
// decoders that fill records straight from a request's text (json/stream_decode.hpp).
//
// The reader accepts exactly what json::parse accepts (UTF-8 checked, nesting bounded by
// kMaxDepth, numbers read the same way) and words its syntax failures the same way
// ("expected `,` or `}` at line 1 column 9"). A read that fails leaves the reader failed: every
// later read fails too, and error() tells the first failure. Reads report failure by returning
// false; a caller that refuses what it read says so with refuse().
//
// Typical use:
//   if (reader.enter_object()) {
//     std::string key;
//     while (reader.next_member(key)) { ... read the member's value ... }
//   }
//   if (!reader.finish()) ... reader.error() ...
//
// Thread safety: a reader belongs to one thread at a time. It holds the text by reference.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "json/json.hpp"

namespace pelm::json {

// A number as the reader keeps it: integers of 0 or more as unsigned, other integers as
// signed, numbers with a fraction or an exponent as floating.
struct TextNumber {
  enum class Kind : std::uint8_t { Int, UInt, Double };
  Kind kind = Kind::UInt;
  std::int64_t int_value = 0;
  std::uint64_t uint_value = 0;
  double double_value = 0;
};

class TextReader {
 public:
  // What the next value is, told by its first byte; Invalid at the end of the text, on a byte
  // no value starts with, or once the reader has failed.
  enum class Next : std::uint8_t { Null, Bool, Number, String, Array, Object, Invalid };

  explicit TextReader(std::string_view text) : text_(text) {}

  // Skips blanks and looks at the next value's first byte without taking it.
  Next peek();

  bool read_null();
  bool read_bool(bool& out);
  bool read_number(TextNumber& out);
  bool read_string(std::string& out);
  // Any value, built as json::parse builds it (the last of duplicate members wins); the
  // nesting limit counts the containers the reader is inside.
  bool read_value(Value& out);
  // Reads any value and drops it: the text is checked as read_value checks it, and nothing is
  // built.
  bool skip_value();

  // Takes the opening bracket of an array or object; fails on anything else.
  bool enter_array();
  bool enter_object();
  // True when another item follows (its value is read next); false at the closing bracket,
  // which it takes, or on failure (ok() tells which).
  bool next_item();
  // As next_item for members: the member's name goes to `key` and the colon is taken.
  bool next_member(std::string& key);

  // True when nothing but blanks is left.
  bool finish();

  // Fails the reader with `message` followed by the current position (" at line L column C"),
  // or the position of `offset`, unless it failed already.
  void refuse(std::string_view message) { refuse_at(message, at_); }
  void refuse_at(std::string_view message, std::size_t offset);

  bool ok() const { return !failed_; }
  const std::string& error() const { return error_; }
  // Offset of the next byte to read.
  std::size_t offset() const { return at_; }
  // Offset just past the last member name read and the blanks after it (before the colon).
  std::size_t after_key() const { return after_key_; }

 private:
  // Runs one step of the parser from the current offset (defined beside the parser).
  template <class Step>
  bool step(Step&& s);
  // As step, with a parser that builds its values with `Builder` (defined beside the parser).
  template <class Builder, class Step>
  bool step_with(Step&& s);
  // Takes the bracket `open` and counts the container.
  bool enter(char open);

  std::string_view text_;
  std::size_t at_ = 0;
  std::size_t after_key_ = 0;
  std::size_t depth_ = 0;  // containers entered and not yet closed
  bool fresh_ = false;     // just inside a container: no item or member read yet
  bool failed_ = false;
  std::string error_;
};

}  // namespace pelm::json
