/*
 * Runs a table of labels against one whole-label and one prefix pattern, then checks an empty list
 * and a lone star.
 */
#include "platform/gtk/window_access.hpp"

#include <gtest/gtest.h>

namespace pelm::platform::gtk {
namespace {

TEST(WindowAccess, MainAndProjectCanvasWindowsOnly) {
  const std::vector<std::string> granted = {"main", "project-canvas-*"};
  struct Case {
    std::string_view label;
    bool granted;
  };
  // The refused rows are near misses: case counts, "main" is no prefix for "main2", and
  // "project-canvas" lacks the prefix's last hyphen.
  const Case cases[] = {
      {"main", true},
      {"project-canvas-p1", true},
      {"project-canvas-", true},
      {"prompt-follower", false},
      {"Main", false},
      {"main2", false},
      {"project-canvas", false},
      {"xproject-canvas-p1", false},
      {"", false},
  };
  for (const auto& c : cases) {
    // A failed row prints its label and the loop goes on.
    EXPECT_EQ(label_granted(granted, c.label), c.granted) << c.label;
  }
  EXPECT_FALSE(label_granted({}, "main"));
  EXPECT_TRUE(label_matches("*", "anything"));
}

}  // namespace
}  // namespace pelm::platform::gtk
