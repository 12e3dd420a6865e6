/*
 * Reads version texts, writes them back and decides whether one is newer than another. The
 * semantic parser cuts suffixes off from the right, build before pre-release, and reads the three
 * core numbers from what remains. The comparison chains the other functions: it parses strictly,
 * formats the result, splits that text at its dots and compares the numbers. A text that cannot be
 * read gives an absent value, which the comparison turns into false.
 */
#include "shell/version.hpp"

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <system_error>

namespace pelm::shell {
namespace {

bool is_version_identifier_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

bool is_version_digits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<std::uint64_t> read_version_number(std::string_view text) {
  // Signs, spaces and empty parts are refused here, which leaves overflow for the conversion below
  // to report: 18446744073709551616 is one past the largest value.
  if (!is_version_digits(text)) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// A core number: digits without a leading zero.
std::optional<std::uint64_t> read_version_core_number(std::string_view text) {
  // The length test lets a lone "0" through, while "00" and "01" fail.
  if (text.size() > 1 && text.front() == '0') return std::nullopt;
  return read_version_number(text);
}

// Dot-separated non-empty identifiers; numeric ones without leading zeros when `numeric_strict`.
bool valid_version_identifiers(std::string_view text, bool numeric_strict) {
  if (text.empty()) return false;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = text.find('.', start);
    const std::string_view part =
        text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // After a trailing dot, start equals the text's length; substr accepts that and gives an empty
    // part, so "a." fails here.
    if (part.empty() || !std::all_of(part.begin(), part.end(), is_version_identifier_char))
      return false;
    // Only identifiers made of digits alone are held to this: with strict set, "01" fails but "0a"
    // passes.
    if (numeric_strict && is_version_digits(part) && part.size() > 1 && part.front() == '0')
      return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

}  // namespace

std::optional<SemanticVersion> parse_semantic_version(std::string_view text) {
  SemanticVersion version;
  // The build goes first because it may hold dashes of its own: "1.0.0+a-b" has the build "a-b"
  // and no pre-release.
  if (const std::size_t plus = text.find('+'); plus != std::string_view::npos) {
    version.build = std::string(text.substr(plus + 1));
    // An empty build fails too, so an empty field in the result means that the text had no "+".
    if (!valid_version_identifiers(version.build, false)) return std::nullopt;
    text = text.substr(0, plus);
  }
  // The first dash starts the pre-release and later ones belong to it: "1.2.3-alpha-1.0a" gives
  // "alpha-1.0a".
  if (const std::size_t dash = text.find('-'); dash != std::string_view::npos) {
    version.pre_release = std::string(text.substr(dash + 1));
    if (!valid_version_identifiers(version.pre_release, true)) return std::nullopt;
    text = text.substr(0, dash);
  }
  const std::size_t first = text.find('.');
  // A missing first dot is passed on as a missing second one, so a single test below covers both.
  const std::size_t second = first == std::string_view::npos ? first : text.find('.', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  const auto major = read_version_core_number(text.substr(0, first));
  const auto minor = read_version_core_number(text.substr(first + 1, second - first - 1));
  const auto patch = read_version_core_number(text.substr(second + 1));
  if (!major || !minor || !patch) return std::nullopt;
  version.major = *major;
  version.minor = *minor;
  version.patch = *patch;
  return version;
}

std::string format_semantic_version(const SemanticVersion& version) {
  std::string out = std::to_string(version.major) + "." + std::to_string(version.minor) + "." +
                    std::to_string(version.patch);
  if (!version.pre_release.empty()) out += "-" + version.pre_release;
  if (!version.build.empty()) out += "+" + version.build;
  return out;
}

// Leading zeros pass here, unlike in the semantic parser: "01.2" gives 1 and 2.
std::optional<std::vector<std::uint64_t>> parse_version_numbers(std::string_view text) {
  std::vector<std::uint64_t> numbers;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = text.find('.', start);
    const auto number = read_version_number(
        text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (!number) return std::nullopt;
    numbers.push_back(*number);
    if (dot == std::string_view::npos) return numbers;
    start = dot + 1;
  }
}

bool is_newer_version(std::string_view current, std::string_view offered) {
  const auto current_version = parse_semantic_version(current);
  const auto offered_version = parse_semantic_version(offered);
  if (!current_version || !offered_version) return false;
  auto current_numbers = parse_version_numbers(format_semantic_version(*current_version));
  auto offered_numbers = parse_version_numbers(format_semantic_version(*offered_version));
  // A suffix stays attached to the patch number: "1.0.0-beta.1" splits into "1", "0", "0-beta" and
  // "1", and the third part is no number. A suffix on either side therefore ends in false.
  if (!current_numbers || !offered_numbers) return false;
  const std::size_t length = std::max(current_numbers->size(), offered_numbers->size());
  current_numbers->resize(length, 0);
  offered_numbers->resize(length, 0);
  // Vectors compare from the left, and the first difference decides: {0, 10, 0} beats {0, 2, 4}
  // because 10 exceeds 2. Equal lists give false.
  return *offered_numbers > *current_numbers;
}

}  // namespace pelm::shell
