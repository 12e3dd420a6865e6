/*
 * Decides which windows may call an operation, fills in the updater's configuration, supplies the
 * default icon and checks the built-in values. window_may_call runs each granted label pattern
 * through label_matches, while validate_app_config checks that those same patterns use only the
 * permitted characters, which the matcher itself does not test. Everything is worked out from
 * constants and arguments, so the functions need no call order and share no mutable state.
 */
#include "shell/app_config.hpp"

#include <algorithm>
#include <string>

#include "shell/version.hpp"

namespace pelm::shell {
namespace {

constexpr auto make_default_icon() {
  // A rounded accent-coloured square with a light centre mark.
  std::array<std::uint8_t, kIconSide * kIconSide * 4> pixels{};
  for (std::size_t y = 0; y < kIconSide; ++y) {
    for (std::size_t x = 0; x < kIconSide; ++x) {
      // Just the four outermost pixels become transparent, which is all the rounding there is at
      // this size.
      const bool corner = (x == 0 || x == kIconSide - 1) && (y == 0 || y == kIconSide - 1);
      // Columns and rows 5 to 10 make a 6 by 6 mark with five pixels free on each side.
      const bool mark = x >= 5 && x <= 10 && y >= 5 && y <= 10;
      // Four bytes per pixel, row by row: x = 1, y = 2 starts at (2 * 16 + 1) * 4 = 132.
      const std::size_t at = (y * kIconSide + x) * 4;
      pixels[at + 0] = mark ? 0xF4 : 0x3B;
      pixels[at + 1] = mark ? 0xF1 : 0x5B;
      pixels[at + 2] = mark ? 0xEA : 0xDB;
      pixels[at + 3] = corner ? 0x00 : 0xFF;
    }
  }
  return pixels;
}

// Computed at compile time and kept for the whole run, so the span from default_window_icon stays
// valid.
constexpr auto kIconPixels = make_default_icon();

// Patterns are literal text with "*" wildcards; an empty pattern names nothing.
bool valid_label_pattern(std::string_view pattern) {
  return !pattern.empty() && std::all_of(pattern.begin(), pattern.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '*';
  });
}

}  // namespace

bool label_matches(std::string_view pattern, std::string_view label) {
  // Iterative wildcard match with backtracking to the last "*".
  std::size_t p = 0, l = 0;
  std::size_t star = std::string_view::npos, resume = 0;
  while (l < label.size()) {
    // The wildcard is tested before the literal comparison; otherwise a "*" in the label would use
    // it up as an ordinary character. It first stands for an empty run.
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = l;
    } else if (p < pattern.size() && pattern[p] == label[l]) {
      ++p;
      ++l;
    } else if (star != std::string_view::npos) {
      // Lets the last "*" take one more character and tries again. With "a*c" and "abcbc", the "c"
      // at index 2 matches too early; the retries from 3 and then 4 reach the final "c".
      p = star + 1;
      l = ++resume;
    } else {
      return false;
    }
  }
  // Left-over wildcards may match nothing, so "project-canvas-*" accepts "project-canvas-".
  while (p < pattern.size() && pattern[p] == '*')
    ++p;
  return p == pattern.size();
}

bool window_may_call(std::string_view label, std::string_view operation) {
  const bool granted_label =
      std::any_of(kGrantedWindowLabels.begin(), kGrantedWindowLabels.end(),
                  [&](std::string_view pattern) { return label_matches(pattern, label); });
  return granted_label &&
         std::find(kGrantedWindowOperations.begin(), kGrantedWindowOperations.end(), operation) !=
             kGrantedWindowOperations.end();
}

platform::UpdaterConfig updater_config(const UpdaterSettings& settings) {
  platform::UpdaterConfig config;
  for (const std::string_view endpoint : settings.endpoints) {
    config.endpoints.emplace_back(endpoint);
  }
  config.public_key = std::string(settings.pubkey);
  // Compares with the placeholder only; the key is not decoded here.
  config.configured = settings.pubkey != kPlaceholderUpdaterKey;
  config.current_version = std::string(kAppVersion);
  config.is_newer = [](std::string_view current, const platform::UpdateRelease& offered) {
    return is_newer_version(current, offered.version);
  };
  return config;
}

std::span<const std::uint8_t, kIconSide * kIconSide * 4> default_window_icon() {
  return kIconPixels;
}

Result<void> validate_app_config() {
  if (!parse_semantic_version(kAppVersion)) return fail("app_version_invalid", kAppVersion);
  // The development server: "http://" followed by a non-empty host[:port] and a path.
  constexpr std::string_view kHttp = "http://";
  const std::string_view rest =
      kDevServerUrl.substr(kDevServerUrl.starts_with(kHttp) ? kHttp.size() : kDevServerUrl.size());
  if (rest.empty() || rest.front() == '/' || rest.find('/') == std::string_view::npos) {
    return fail("app_dev_url_invalid", kDevServerUrl);
  }
  for (const std::string_view pattern : kGrantedWindowLabels) {
    if (!valid_label_pattern(pattern)) return fail("app_window_pattern_invalid", pattern);
  }
  return {};
}

}  // namespace pelm::shell
