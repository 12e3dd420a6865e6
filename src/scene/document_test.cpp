/*
 * Checks how scene documents, nodes, edges and cameras are read from JSON and written back.
 * Successful reads are compared as exact text, which fixes member order, number format and
 * defaults together. Failing reads are compared by message, and each failure table also runs
 * through a helper that requires the copying and moving readers to agree. One test alters a
 * decoded document in code to hold the direct text writer to the output of the value writer.
 */
#include "scene/document.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "json/json.hpp"
#include "json/test_support.hpp"

namespace pelm::scene {
namespace {

using json::testing::json_of;

// Both readers, the copying one and the one that consumes its value, must agree.
template <class T, class F>
void expect_same_by_both_readers(const std::string& text, F decode_moving) {
  // The text is parsed separately for each reader, so the one that moves out of its value cannot
  // affect what the other sees.
  auto copied = json::decode<T>(json_of(text));
  auto moved = decode_moving(json_of(text));
  // Leaves the helper when only one reader succeeded; past this point checking `copied` alone is
  // enough to know which side of `moved` may be accessed.
  ASSERT_EQ(copied.has_value(), moved.has_value()) << text;
  if (copied) {
    EXPECT_EQ(*copied, *moved) << text;
  } else {
    EXPECT_EQ(copied.error().message(), moved.error().message()) << text;
  }
}

// A document in the writer's own form (members in name order, compact, floats with a fraction)
// carrying members the records do not declare on the document, a node and an edge.
const std::string kDocumentWithExtras =
    R"({"camera":{"x":-10.5,"y":20.0,"zoom":1.25},"createdAt":"2024-01-01T00:00:00+00:00",)"
    R"("edges":[{"from":{"nodeId":"a","portId":"out"},"id":"e1","style":{"dash":[4,2]},)"
    R"("to":{"nodeId":"b","portId":null},"zz":null}],"id":"scene_1","locked":false,)"
    R"("metadata":{"k":[1,2.5,"x"]},"nodes":[{"aa":{"deep":{"x":[null,true]}},"data":null,)"
    R"("id":"a","position":{"x":0.0,"y":0.0},"selected":true,"size":{"height":50.0,)"
    R"("width":100.0},"title":"","type":"box","zIndex":0},{"data":{"prompt":"é ✓ \"q\""},)"
    R"("id":"b","note":null,"position":{"x":1e16,"y":-0.5},"size":{"height":1.0,"width":2.0},)"
    R"("title":"B","type":"image","zIndex":-7}],"projectId":"project_1","revision":3,)"
    R"("title":"Main","updatedAt":"2024-01-02T00:00:00Z","version":"1","zExtra":)"
    R"(18446744073709551615})";

// The fixture is already in the writer's form, so any lost, reordered or reformatted member shows
// up as a text difference. Its `zExtra` is the largest unsigned 64-bit integer, which would not
// survive a pass through a signed integer or a double.
TEST(SceneDocument, ExtraMembersSurviveARoundTripByteForByte) {
  auto copied = decode_scene_document(json_of(kDocumentWithExtras));
  ASSERT_TRUE(copied.has_value()) << copied.error().message();
  EXPECT_EQ(json::write(encode_scene_document(*copied)), kDocumentWithExtras);

  EXPECT_EQ(write_scene_document(*copied), kDocumentWithExtras);

  auto moved = decode_scene_document(json_of(kDocumentWithExtras));
  ASSERT_TRUE(moved.has_value());
  EXPECT_EQ(*moved, *copied);

  // Declared names never enter the map; the undeclared ones keep their values, null included.
  EXPECT_EQ(copied->extra.size(), 2u);
  // at() throws when the key is absent, so this tells a kept null from a dropped member.
  EXPECT_EQ(copied->nodes[1].extra.at("note"), Value(nullptr));
  // The edge has an undeclared `style` and `zz`, but its declared `id` must live only in the
  // field; a second copy in `extra` could override the field when written.
  EXPECT_EQ(copied->edges[0].extra.count("id"), 0u);
}

// Mutates a decoded document into awkward states that parsing would not produce, then requires
// both writers to give identical text.
TEST(SceneDocument, TheTextWriterMatchesTheValueWriter) {
  SceneDocument doc = decode_scene_document(json_of(kDocumentWithExtras)).value();
  // Numbers that are not finite, an empty extra map, and an extra member set by code under a
  // declared name (it wins, as in the value form).
  doc.nodes[0].position.x = std::numeric_limits<double>::infinity();
  // JSON has no form for NaN or infinity; both are expected to come out as null.
  doc.nodes[0].size.width = std::numeric_limits<double>::quiet_NaN();
  doc.nodes[1].extra.clear();
  // The node's own title is "B", but the array stored here under the same name is what must appear
  // in the text, once and in the place of `title`.
  doc.nodes[1].extra["title"] = Value::array({1, 2});
  // The first UTF-8 byte of this key is above the ASCII range, so it sorts after `zIndex` and must
  // be written last in the node.
  doc.nodes[1].extra["\u00e9"] = "last";
  doc.camera.zoom = 1e-7;
  // Numbers at the edges of the writers' forms, as fields and inside JSON values.
  const Value numbers = json_of(
      "[39600.0,-39600.0,1.0,-1.0,0.5,-0.0,0.0,1e15,1e16,1e17,1e-7,5e-324,1.25e7,1e300,-1e300,"
      "123456.75,4503599627370497.0,9007199254740991.0,9007199254740992.0,9007199254740994.0,"
      "1.7976931348623157e308]");
  // Replaces the fixture's metadata object, so the loop below can append each number to it as a
  // JSON value.
  doc.metadata = Value::array();
  for (const Value& number : numbers) {
    const double n = number.get<double>();
    // A copy, not a reference, since push_back may reallocate the vector. It keeps the first
    // node's extra members, while the infinite x and NaN width set above are overwritten below.
    SceneNode extra_node = doc.nodes[0];
    // The document starts with two nodes, so the added ids run n2, n3 and so on.
    extra_node.id = "n" + std::to_string(doc.nodes.size());
    extra_node.position = {n, -n};
    // Dividing by three gives fractions that need many digits, such as 1.0 / 3. For the smallest
    // value, 5e-324, the quotient rounds to zero.
    extra_node.size = {n, n / 3};
    doc.nodes.push_back(std::move(extra_node));
    // The same number goes through the writer's path for raw JSON values here, and through its
    // path for double fields above.
    doc.metadata.push_back(n);
  }
  const std::string text = write_scene_document(doc);
  EXPECT_EQ(text, json::write(encode_scene_document(doc)));
  // Equality of the two writers would still hold if both were wrong in the same way, so these
  // searches pin the expected text itself.
  EXPECT_NE(text.find(R"("position":{"x":null,"y":0.0})"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("title":[1,2],"type":"image","zIndex":-7,")"
                      "\u00e9"
                      R"(":"last"})"),
            std::string::npos)
      << text;
}

// The dropping happens in the edge's endpoints and the camera, which do not set kJsonKeepsUnknown.
// The edge record itself would keep an unknown member.
TEST(SceneDocument, SmallRecordsDropUndeclaredMembers) {
  auto edge = decode_scene_edge(
      json_of(R"({"id":"e","from":{"nodeId":"a","color":"red"},"to":["b","in"]})"));
  ASSERT_TRUE(edge.has_value());
  EXPECT_EQ(json::write(json::encode(*edge)),
            R"({"from":{"nodeId":"a","portId":null},"id":"e","to":{"nodeId":"b","portId":"in"}})");
  auto camera = decode_scene_camera(json_of(R"({"x":1,"y":2,"zoom":3,"rotation":4})"));
  ASSERT_TRUE(camera.has_value());
  EXPECT_EQ(json::write(json::encode(*camera)), R"({"x":1.0,"y":2.0,"zoom":3.0})");
}

// The input leaves out `nodes`, `edges` and `metadata`, the members of a document marked
// Read::Default, and gives the camera as an array. The output spells out all of them, with the
// camera as an object.
TEST(SceneDocument, AbsentMembersTakeTheirDefaultsAndAreWritten) {
  auto doc = decode_scene_document(
      json_of(R"({"version":"1","id":"s","projectId":"p","title":"t","revision":0,"createdAt":"c",)"
              R"("updatedAt":"u","camera":[0,0,1]})"));
  ASSERT_TRUE(doc.has_value()) << doc.error().message();
  EXPECT_EQ(json::write(encode_scene_document(*doc)),
            R"({"camera":{"x":0.0,"y":0.0,"zoom":1.0},"createdAt":"c","edges":[],"id":"s",)"
            R"("metadata":null,"nodes":[],"projectId":"p","revision":0,"title":"t",)"
            R"("updatedAt":"u","version":"1"})");

  // `title`, `zIndex` and `data` are left out here. A node's title may be absent, whereas a
  // document's title is required.
  auto node = decode_scene_node(
      json_of(R"({"id":"n","type":"box","position":[1,2],"size":{"width":3,"height":4}})"));
  ASSERT_TRUE(node.has_value());
  EXPECT_EQ(json::write(encode_scene_node(*node)),
            R"({"data":null,"id":"n","position":{"x":1.0,"y":2.0},)"
            R"("size":{"height":4.0,"width":3.0},"title":"","type":"box","zIndex":0})");
}

TEST(SceneDocument, NodeReadingFailuresAndDefaultsVersusNull) {
  // Holds every required member without braces, so a case can append one more member and fail for
  // that reason alone.
  const std::string base = R"("id":"n","type":"t","position":{"x":0,"y":0},)"
                           R"("size":{"width":1,"height":1})";
  struct Case {
    std::string json;
    const char* message;  // empty when the node decodes
  };
  // Read::Default covers an absent member, not a null one: null is refused for `title` and
  // `zIndex`, but accepted for `data`, whose type is any JSON value. 9223372036854775808 is one
  // above the int64 maximum, so it is an invalid value rather than an invalid type. A short point
  // reports its length in array form and the missing field's name in object form.
  const Case cases[] = {
      {"{" + base + R"(,"data":null})", ""},
      {"{" + base + R"(,"title":null})", "invalid type: null, expected a string"},
      {"{" + base + R"(,"zIndex":null})", "invalid type: null, expected i64"},
      {"{" + base + R"(,"zIndex":1.5})", "invalid type: floating point `1.5`, expected i64"},
      {"{" + base + R"(,"zIndex":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"type":"t","position":[0,0],"size":[1,1]})", "missing field `id`"},
      {R"({"id":"n","type":"t","size":[1,1]})", "missing field `position`"},
      {R"({"id":7,"type":"t","position":[0,0],"size":[1,1]})",
       "invalid type: integer `7`, expected a string"},
      {R"({"id":"n","type":"t","position":{"x":"1","y":0},"size":[1,1]})",
       "invalid type: string \"1\", expected f64"},
      {R"({"id":"n","type":"t","position":[0],"size":[1,1]})",
       "invalid length 1, expected struct Point with 2 elements"},
      {R"({"id":"n","type":"t","position":[0,0],"size":[1,1,1]})",
       "invalid length 3, expected fewer elements in array"},
      {R"({"id":"n","type":"t","position":{"x":0},"size":[1,1]})", "missing field `y`"},
      {R"({"id":"n","type":"t","position":null,"size":[1,1]})",
       "invalid type: null, expected struct Point"},
      {R"(["n","t",[0,0],[1,1]])", "invalid type: sequence, expected struct SceneNode"},
  };
  for (const auto& c : cases) {
    auto node = decode_scene_node(json_of(c.json));
    // An empty message marks a case that must decode.
    if (*c.message == '\0') {
      EXPECT_TRUE(node.has_value()) << c.json;
    } else {
      ASSERT_FALSE(node.has_value()) << c.json;
      EXPECT_EQ(node.error().message(), c.message) << c.json;
    }
    // A lambda is needed because decode_scene_node is overloaded, and a bare function name would
    // not let the template deduce F. The Value&& parameter with std::move selects the moving
    // overload.
    expect_same_by_both_readers<SceneNode>(
        c.json, [](Value&& v) { return decode_scene_node(std::move(v)); });
  }
}

TEST(SceneDocument, DocumentAndEdgeReadingFailures) {
  // Has every required member except `revision`, so the first case fails on that alone and the
  // object cases after it must supply one.
  const std::string head = R"("version":"1","id":"s","projectId":"p","title":"t",)"
                           R"("createdAt":"c","updatedAt":"u","camera":[0,0,1])";
  struct Case {
    std::string json;
    const char* message;
  };
  // A revision of -1 is accepted, and that case fails only at the null `nodes`. In the camera case
  // the appended two-element array is the one reported, not the head's three-element one. An
  // endpoint may leave out its port, so ["a"] is valid, while [] lacks the node id and a port of 1
  // has the wrong type.
  const Case cases[] = {
      {"{" + head + "}", "missing field `revision`"},
      {"{" + head + R"(,"revision":-1,"nodes":null})", "invalid type: null, expected a sequence"},
      {"{" + head + R"(,"revision":1.0})", "invalid type: floating point `1.0`, expected i64"},
      {"{" + head + R"(,"revision":1,"camera":[0,0]})",
       "invalid length 2, expected struct SceneCamera with 3 elements"},
      {"{" + head + R"(,"revision":1,"edges":[{"id":"e","from":[],"to":["b"]}]})",
       "invalid length 0, expected struct SceneEdgeEndpoint with 2 elements"},
      {"{" + head + R"(,"revision":1,"edges":[{"id":"e","from":["a",1],"to":["b"]}]})",
       "invalid type: integer `1`, expected a string"},
      {"{" + head + R"(,"revision":1,"edges":[{"id":"e","from":["a"]}]})", "missing field `to`"},
      {R"([])", "invalid type: sequence, expected struct SceneDocument"},
      {R"("doc")", "invalid type: string \"doc\", expected struct SceneDocument"},
  };
  for (const auto& c : cases) {
    auto doc = decode_scene_document(json_of(c.json));
    ASSERT_FALSE(doc.has_value()) << c.json;
    EXPECT_EQ(doc.error().message(), c.message) << c.json;
    // Failures deep inside `edges` must also give the same message from both readers, not just
    // failures at the top level.
    expect_same_by_both_readers<SceneDocument>(
        c.json, [](Value&& v) { return decode_scene_document(std::move(v)); });
  }
}

}  // namespace
}  // namespace pelm::scene
