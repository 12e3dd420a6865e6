// The texts of the built-in packages (names, descriptions, settings, in Chinese) must be drawable
// on this machine: every character of them is covered by an installed font, as fontconfig,
// which the webview asks, sees it. scripts/setup installs the font that covers them.

#include <fontconfig/fontconfig.h>

#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/utf8.hpp"
#include "json/decode.hpp"
#include "json/json.hpp"
#include "packages/builtins.hpp"
#include "records/packages.hpp"

namespace pelm::packages {
namespace {

using json::Value;

void add_texts(const Value& value, std::set<char32_t>& out) {
  if (value.is_string()) {
    for (const char32_t point : utf8::code_points(value.get_ref<const std::string&>()))
      out.insert(point);
  }
  if (value.is_structured()) {
    for (const auto& item : value)
      add_texts(item, out);
  }
}

// The code points that no installed font covers. Fontconfig's own state is released after.
std::vector<char32_t> uncovered(const std::set<char32_t>& points) {
  std::vector<char32_t> missing;
  if (FcInit() == FcFalse) return {points.begin(), points.end()};
  {
    std::unique_ptr<FcPattern, decltype(&FcPatternDestroy)> pattern(FcPatternCreate(),
                                                                    &FcPatternDestroy);
    std::unique_ptr<FcObjectSet, decltype(&FcObjectSetDestroy)> objects(
        FcObjectSetBuild(FC_CHARSET, nullptr), &FcObjectSetDestroy);
    std::unique_ptr<FcFontSet, decltype(&FcFontSetDestroy)> fonts(
        FcFontList(nullptr, pattern.get(), objects.get()), &FcFontSetDestroy);
    for (const char32_t point : points) {
      bool covered = false;
      for (int i = 0; fonts && i < fonts->nfont && !covered; ++i) {
        FcCharSet* charset = nullptr;
        if (FcPatternGetCharSet(fonts->fonts[i], FC_CHARSET, 0, &charset) == FcResultMatch)
          covered = FcCharSetHasChar(charset, point) != FcFalse;
      }
      if (!covered) missing.push_back(point);
    }
  }
  FcFini();
  return missing;
}

TEST(BuiltinPackageTexts, EveryCharacterIsCoveredByAnInstalledFont) {
  std::set<char32_t> points;
  for (const auto& package : {builtin_auto_generation_package("2026-01-01T00:00:00Z"),
                              builtin_manga_extractor_package("2026-01-01T00:00:00Z")}) {
    add_texts(json::encode(package), points);
  }
  add_texts(default_manga_extractor_values(), points);
  ASSERT_GT(points.size(), 100u);
  ASSERT_TRUE(points.contains(U'自'));  // the texts are the Chinese ones

  std::string listed;
  for (const char32_t point : uncovered(points)) {
    char hex[16];
    std::snprintf(hex, sizeof hex, " U+%04X", static_cast<unsigned>(point));
    listed += hex;
  }
  EXPECT_EQ(listed, "") << "no installed font has these characters; scripts/setup installs one";
}

}  // namespace
}  // namespace pelm::packages
