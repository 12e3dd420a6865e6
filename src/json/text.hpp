#pragma once
// A JSON text read into a tree that remembers where each part stood, for decoders whose
// failures must name a line and a column. Most code wants json::parse instead.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "json/json.hpp"

namespace pelm::json {

struct TextNode;

struct TextMember {
  std::string key;
  // Offset just past the member's name and the blanks after it (where a reader that
  // refuses the name stops).
  std::size_t after_key = 0;
  std::vector<TextNode> value;  // exactly one element (keeps TextNode complete-free)
};

struct TextNode {
  enum class Kind : std::uint8_t { Null, Bool, Int, UInt, Double, String, Array, Object };
  Kind kind = Kind::Null;
  std::size_t begin = 0;  // offset of the first byte
  std::size_t end = 0;    // offset past the last byte
  bool boolean = false;
  std::int64_t int_value = 0;
  std::uint64_t uint_value = 0;
  double double_value = 0;
  std::string string;
  std::vector<TextNode> items;      // arrays
  std::vector<TextMember> members;  // objects, in text order, duplicates kept

  Value to_value() const;  // duplicates: the last member wins
  // The value with every object's members in text order; a repeated member keeps the place of
  // its first occurrence and the value of its last.
  OrderedValue to_ordered_value() const;
};

// Parses a whole text into a positioned tree; syntax failures as json::parse gives them.
Result<TextNode> parse_text(std::string_view text);

// " at line L column C" for an offset of the text, in the reader's convention.
std::string at_position(std::string_view text, std::size_t offset);

}  // namespace pelm::json
