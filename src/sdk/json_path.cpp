/*
 * Splits a path text into name and index segments, then walks a JSON value along them to read or
 * to write. Reading and writing share parse_json_path, so both see the same segments for a path.
 * The reader stops with null at the first segment that does not fit, while the writer reshapes the
 * value until it fits. The writer therefore checks the whole path before its first change.
 */
#include "sdk/json_path.hpp"

#include <charconv>
#include <optional>
#include <utility>

namespace pelm::sdk {
namespace {

// std::from_chars takes no leading "+", so one is removed here, and a second one fails. It also
// stops quietly at the first character that is no digit: "1x" parses as 1 with end before the "x",
// which the comparison with the end of the text turns into no index.
std::optional<std::uint64_t> parse_index(std::string_view digits) {
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t index = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), index);
  if (error != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
  return index;
}

json::Value empty_container_for(const JsonPathSegment& next) {
  return std::holds_alternative<std::uint64_t>(next) ? json::Value::array() : json::Value::object();
}

}  // namespace

std::vector<JsonPathSegment> parse_json_path(std::string_view path) {
  std::vector<JsonPathSegment> segments;
  std::string name;
  // Clearing after the move gives name a known empty state for the next segment; the test for
  // empty drops the names between the dots of "..a".
  const auto end_name = [&] {
    if (!name.empty()) segments.emplace_back(std::move(name));
    name.clear();
  };
  std::size_t i = 0;
  while (i < path.size()) {
    const char c = path[i];
    if (c == '.') {
      end_name();
      ++i;
    } else if (c == '[') {
      end_name();
      const std::size_t close = path.find(']', i + 1);
      // Without a closing bracket the index runs to the end: for "a[3" stop is 3, the text between
      // is "3", and the loop then ends.
      const std::size_t stop = close == std::string_view::npos ? path.size() : close;
      if (auto index = parse_index(path.substr(i + 1, stop - i - 1))) segments.emplace_back(*index);
      i = close == std::string_view::npos ? path.size() : close + 1;
    } else {
      name.push_back(c);
      ++i;
    }
  }
  end_name();
  return segments;
}

const json::Value* json_path_value(const json::Value& value, std::string_view path) {
  const json::Value* current = &value;
  for (const JsonPathSegment& segment : parse_json_path(path)) {
    if (const auto* index = std::get_if<std::uint64_t>(&segment)) {
      if (!current->is_array() || *index >= current->size()) return nullptr;
      current = &(*current)[static_cast<std::size_t>(*index)];
    } else {
      const auto& name = std::get<std::string>(segment);
      if (!current->is_object()) return nullptr;
      const auto found = current->find(name);
      if (found == current->end()) return nullptr;
      current = &*found;
    }
  }
  return current;
}

bool set_json_path(json::Value& value, std::string_view path, json::Value new_value) {
  const std::vector<JsonPathSegment> segments = parse_json_path(path);
  if (segments.empty()) return false;
  // All indexes are checked before anything is written, so a refused path leaves no half-built
  // members behind.
  for (const JsonPathSegment& segment : segments) {
    const auto* index = std::get_if<std::uint64_t>(&segment);
    if (index != nullptr && *index > kMaxJsonPathIndex) return false;
  }
  json::Value* current = &value;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const bool last = i + 1 == segments.size();
    if (const auto* index = std::get_if<std::uint64_t>(&segments[i])) {
      const auto n = static_cast<std::size_t>(*index);
      // A value of another type is replaced whole, and its old content is lost: {"x":1} becomes an
      // array here.
      if (!current->is_array()) *current = json::Value::array();
      // Index n needs n + 1 elements, so an empty array and n = 1 get two nulls. The reference to
      // the element is taken after this loop, since push_back can move the elements.
      while (current->size() <= n)
        current->push_back(nullptr);
      json::Value& element = (*current)[n];
      if (last) {
        element = std::move(new_value);
        return true;
      }
      // Only a null is replaced here; an element of another wrong type is replaced in the next
      // round, by the check at the top of its branch.
      if (element.is_null()) element = empty_container_for(segments[i + 1]);
      current = &element;
    } else {
      const auto& name = std::get<std::string>(segments[i]);
      if (!current->is_object()) *current = json::Value::object();
      if (last) {
        (*current)[name] = std::move(new_value);
        return true;
      }
      auto found = current->find(name);
      if (found == current->end()) {
        found = current->emplace(name, empty_container_for(segments[i + 1])).first;
      }
      current = &*found;
    }
  }
  return true;
}

}  // namespace pelm::sdk
