// The render plan's text road: the same bytes as the value road (parse, decode, plan, encode,
// write) over a scene with hidden nodes, every level of detail, odd numbers and unicode; and no
// answer at all wherever the value road has to decide.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "json/json.hpp"
#include "router/own_commands.hpp"

namespace pelm::router {
namespace {

// Nodes in and out of view (far away, behind the origin, touching the margin exactly), both
// forms of the small records, extra members at every level, numbers written every way JSON
// allows, escaped and raw unicode, an edge to a missing node and an edge between hidden nodes.
constexpr std::string_view kPlanDocument = R"({
  "version": "1", "id": "sc\u00e8ne_\u2713", "projectId": "p1",
  "title": "\"quoted\"\n\t\u0001 \ud83d\ude00", "revision": 7,
  "createdAt": "2026-01-01T00:00:00Z", "updatedAt": "2026-01-02T00:00:00Z",
  "camera": [1, 2, 3],
  "metadata": {"z": 1, "a": [null, true, {"y": "\u00e9"}]},
  "clientOwn": {"b": 2, "a": 1},
  "nodes": [
    {"id": "n1", "type": "prompt", "title": "caf\u00e9", "position": {"x": 0, "y": 0},
     "size": {"width": 100, "height": 50}, "zIndex": 3,
     "data": {"prompt": "\u00e9\ud83d\ude00 \\ \/", "nested": {"b": [1, 2.5, -0.0, 1e300,
       5e-324, 123456789012345678901234567890, 18446744073709551615, -9223372036854775808],
       "a": {}}, "prompt": "the last prompt wins"}},
    {"id": "far", "type": "box", "position": [10000000, 10000000], "size": [10, 10],
     "selected": true, "zIndex": -4},
    {"id": "edge_touch", "type": "box", "position": {"x": 1120.0, "y": -330},
     "size": {"width": 1E1, "height": 1e-1}},
    {"id": "\u00e9t\u00e9", "type": "image", "position": {"x": -0.0, "y": 0.1},
     "size": {"width": 0.30000000000000004, "height": 33.333333333333336}, "data": null,
     "aaa": [], "zzz": {"deep": [[[]]]}},
    {"id": "behind", "type": "box", "position": {"x": -1e6, "y": -1e6},
     "size": {"width": -5, "height": 7}},
    {"id": "\u0000nul", "type": "box", "position": {"y": 12.5, "x": 1.5e2},
     "size": {"height": 1, "width": 2}, "title": ""}
  ],
  "edges": [
    {"id": "e1", "from": {"nodeId": "n1"}, "to": {"nodeId": "far", "portId": "in"}},
    {"id": "e2", "from": ["far"], "to": ["far", null]},
    {"id": "e3", "from": ["edge_touch", "out"], "to": {"nodeId": "\u00e9t\u00e9", "portId": null},
     "label": "\u2192", "aaa": 1},
    {"id": "e4", "from": {"nodeId": "missing"}, "to": {"nodeId": "n1"}}
  ]
})";

std::string plan_payload(std::string_view camera, std::string_view viewport,
                         std::string_view before = "") {
  std::string text = "{";
  text += before;
  text += "\"camera\": ";
  text += camera;
  text += ",\n \"document\": ";
  text += kPlanDocument;
  text += ", \"viewport\": ";
  text += viewport;
  text += "}";
  return text;
}

// The answer of the value road for a payload text, written.
std::optional<std::string> value_road(std::string_view payload) {
  auto value = json::parse(payload);
  if (!value) return std::nullopt;
  auto answer = scene_build_render_plan_command(std::move(*value));
  if (!answer) return std::nullopt;
  return json::write(*answer);
}

TEST(RenderPlanTextRoad, WritesTheValueRoadsBytes) {
  // Zoom 0 and below are clamped; 0.1 to 2 cover the four levels of detail.
  const std::string_view cameras[] = {
      R"({"x": 0, "y": 0, "zoom": 1})",
      R"({"x": -200.5, "y": 300, "zoom": 0.1})",
      R"({"x": 0, "y": 0, "zoom": 0.3})",
      R"({"x": 0, "y": 0, "zoom": 0.5})",
      R"({"x": 0, "y": 0, "zoom": 0.9})",
      R"({"zoom": 2, "x": 1e-7, "y": -0.0, "unknown": [1]})",
      R"([0, 0, 0])",
      R"([0, 0, -1])",
      R"({"x": -1e300, "y": 1e300, "zoom": 1e-300})",
      R"({"x": 5e6, "y": 5e6, "zoom": 1})",
  };
  const std::string_view viewports[] = {
      R"({"width": 800, "height": 600})",
      R"([1920, 1080, 2])",
      R"({"width": 0, "height": 0, "devicePixelRatio": 3})",
  };
  int planned_nodes = 0;
  for (const auto camera : cameras) {
    for (const auto viewport : viewports) {
      for (const std::string_view before : {"", R"("trace": {"a": [1, "x"]}, )"}) {
        const std::string payload = plan_payload(camera, viewport, before);
        const auto expected = value_road(payload);
        ASSERT_TRUE(expected) << payload;
        const auto text = scene_build_render_plan_text(payload);
        ASSERT_TRUE(text) << camera << " " << viewport;
        EXPECT_EQ(*text, *expected) << camera << " " << viewport;
        planned_nodes += static_cast<int>(json::parse(*text).value()["nodes"].size());
      }
    }
  }
  // The table saw both visible and hidden nodes.
  EXPECT_GT(planned_nodes, 0);
  EXPECT_LT(planned_nodes, 6 * 60);
}

TEST(RenderPlanTextRoad, LeavesToTheValueRoadWhatItMustDecide) {
  const std::string_view camera = R"({"x": 0, "y": 0, "zoom": 1})";
  const std::string_view viewport = R"({"width": 800, "height": 600})";
  const std::string good = plan_payload(camera, viewport);
  ASSERT_TRUE(scene_build_render_plan_text(good));

  const auto replaced = [&](std::string_view from, std::string_view to) {
    std::string text = good;
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
  };
  const std::string cases[] = {
      // Not an object, or a member missing.
      "[]",
      "null",
      R"({"camera": {"x": 0, "y": 0, "zoom": 1}, "viewport": [1, 1]})",
      replaced(R"(, "viewport": {"width": 800, "height": 600})", ""),
      replaced(R"("camera": )", R"("Camera": )"),
      // A member given twice: the parsed payload keeps the last.
      replaced(R"("viewport": )", R"("viewport": [1, 2], "viewport": )"),
      replaced(R"("camera": )", R"("camera": null, "camera": )"),
      replaced(R"("id": "n1",)", R"("id": "n0", "id": "n1",)"),
      // A record its reader refuses.
      replaced(R"("revision": 7)", R"("revision": 7.0)"),
      replaced(R"("type": "image",)", ""),
      replaced(R"({"width": 800, "height": 600})", R"({"width": "800", "height": 600})"),
      replaced(R"(["far"])", R"(["far", null, 3])"),
      // Text that does not parse, before or after everything the road needs.
      replaced(R"("a": {}})", R"("a": {},})"),
      good + " x",
      good.substr(0, good.size() - 1),
      replaced(R"("deep": [[[]]])", R"("deep": )" + std::string(130, '[') + std::string(130, ']')),
      replaced("caf\\u00e9", "caf\xe9"),
  };
  for (const auto& payload : cases) {
    EXPECT_FALSE(scene_build_render_plan_text(payload)) << payload;
  }
}

}  // namespace
}  // namespace pelm::router
