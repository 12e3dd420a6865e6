#pragma once
// Semantic versions (major.minor.patch with optional pre-release and build suffixes) and the
// updater's version comparison.
//
// Thread safety: pure functions over values.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelm::shell {

struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre_release;  // without the "-"; empty when none
  std::string build;        // without the "+"; empty when none
};

// Strict semantic-version syntax: three numbers without leading zeros, then optionally "-" and
// dot-separated identifiers of [0-9A-Za-z-] (numeric ones without leading zeros), then
// optionally "+" and dot-separated identifiers of [0-9A-Za-z-].
std::optional<SemanticVersion> parse_semantic_version(std::string_view text);
// The standard text form: "1.2.3", "1.2.3-rc.1", "1.2.3+build.5".
std::string format_semantic_version(const SemanticVersion& version);

// The parts of `text` between "." read as unsigned 64-bit decimal numbers; absent when one part
// does not read as such (an empty part, a sign, a suffix, an overflow).
std::optional<std::vector<std::uint64_t>> parse_version_numbers(std::string_view text);

// Whether `offered` is strictly newer than `current`: both are read as semantic versions and
// written in standard form, whose dot-separated numbers are compared, the shorter list padded
// with zeros. A version that does not parse, or whose suffix leaves a part that is not a
// number, is never newer.
bool is_newer_version(std::string_view current, std::string_view offered);

}  // namespace pelm::shell
