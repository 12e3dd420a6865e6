#pragma once
// The JSON core: a strict reader and our own writer over nlohmann::json values.
//
// Objects of `Value` keep their members in ascending byte order of their names, which is the
// order every JSON value the program builds is written in. `OrderedValue` keeps insertion
// order and serves records written straight to text in their declared order.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "json/value_fwd.hpp"

namespace pelm::json {

// The member `name` of an object; null when absent or when `object` is no object.
inline const Value* find_member(const Value& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

// The member `name` of an object when it is a string; null otherwise.
inline const std::string* find_text(const Value& object, std::string_view name) {
  const Value* found = find_member(object, name);
  return found != nullptr && found->is_string() ? found->get_ptr<const std::string*>() : nullptr;
}

// Deepest nesting of arrays and objects the reader accepts.
inline constexpr std::size_t kMaxDepth = 128;

// Whether `value` nests arrays and objects no deeper than kMaxDepth, so that its written text
// reads back (the writer itself has no limit). Looks no deeper than the limit.
bool within_max_depth(const Value& value);

// A point of a text: line counted from 1; column counted in bytes from the start of the line
// (the column of the last byte read, 0 before the first byte of a line).
struct TextPosition {
  std::size_t line = 1;
  std::size_t column = 0;
};
TextPosition position_of_offset(std::string_view text, std::size_t offset);

// Parses a whole JSON text (RFC 8259): UTF-8 is validated, nesting is bounded by kMaxDepth,
// trailing non-space characters are refused. A member given twice keeps its last value.
// Failures read like "expected value at line 1 column 1".
Result<Value> parse(std::string_view text);
// parse, keeping every object's members in the order the text gives them (a member given twice
// stays where it came first, with its last value): for values passed on as they came.
Result<OrderedValue> parse_ordered(std::string_view text);

// About how much memory (bytes) the value that parse() builds from `text` takes, counted
// generously from the text alone in one pass, without building anything: every value's slot,
// every container, object member and string with its bytes, as nlohmann::json holds them. For
// bounding what a parse of outside input may cost before it runs; meaningful for valid JSON
// (other text only gets some figure).
std::size_t estimated_decoded_bytes(std::string_view text);

// Compact text: no blanks.
std::string write(const Value& value);
std::string write(const OrderedValue& value);
// Indented text: two spaces per level, ": " between a name and its value.
std::string write_pretty(const Value& value);
std::string write_pretty(const OrderedValue& value);
// Appends the indented text of `value` as it reads `indent` levels deep inside a document: its
// inner lines indented two spaces per level more, its first line not indented. For documents
// assembled from parts written at different times.
void append_pretty(std::string& out, const Value& value, std::size_t indent);
void append_pretty(std::string& out, const OrderedValue& value, std::size_t indent);
// Appends the compact text of `value`: the bytes write(value) returns.
void append_compact(std::string& out, const Value& value);
// Appends the compact text of the object `object` with the value of its member `name` written
// by `member(out)` as it stands (not checked): for answers that carry a large document read as
// text, which need not be parsed and written again. `object` must have the member (its value
// there is not written).
void append_with_member(std::string& out, const Value& object, std::string_view name,
                        const std::function<void(std::string&)>& member);
// The writers' separators, each appended in one step. The start of an item of an array being
// indented, `indent` levels deep: the comma after the one before (when `comma`) and the line
// break.
void append_pretty_item_start(std::string& out, bool comma, std::size_t indent);
// The start of a member of an object being indented: that, then the quoted name and ": ".
void append_pretty_member_start(std::string& out, bool comma, std::size_t indent,
                                std::string_view name);
// The start of a member of an object being written compactly: the comma, the quoted name, ":".
void append_compact_member_start(std::string& out, bool comma, std::string_view name);
// The end of an array or object being indented: the line break when it has items, `close`.
void append_pretty_close(std::string& out, bool empty, std::size_t indent, char close);

// Appends the text form of a floating number: always with a fraction or an exponent
// ("100.0", "1e16", "1e-7", "0.25"); a number that is not finite is written as null.
void append_double(std::string& out, double value);
// Appends a JSON string literal with the escapes the writer uses; invalid UTF-8 is replaced
// by U+FFFD so that writing cannot fail.
void append_string(std::string& out, std::string_view text);

// Converts a sorted value into an ordered one (members keep name order).
OrderedValue to_ordered(const Value& value);

}  // namespace pelm::json
