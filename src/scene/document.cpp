/*
 * Converts scene records from JSON values and back to values or text. Const overloads read through
 * json::decode, while rvalue overloads go through detail::decode_moving and may leave their
 * argument emptied. Text output skips the intermediate JSON value.
 */
#include "scene/document.hpp"

#include <utility>

#include "scene/moving_decode.hpp"
#include "scene/record_text.hpp"

namespace pelm::scene {

Result<SceneDocument> decode_scene_document(const Value& value) {
  return json::decode<SceneDocument>(value);
}

Result<SceneDocument> decode_scene_document(Value&& value) {
  return detail::decode_moving<SceneDocument>(std::move(value));
}

Result<SceneNode> decode_scene_node(const Value& value) {
  return json::decode<SceneNode>(value);
}

Result<SceneNode> decode_scene_node(Value&& value) {
  return detail::decode_moving<SceneNode>(std::move(value));
}

Result<SceneEdge> decode_scene_edge(const Value& value) {
  return json::decode<SceneEdge>(value);
}

Result<SceneCamera> decode_scene_camera(const Value& value) {
  return json::decode<SceneCamera>(value);
}

Value encode_scene_document(const SceneDocument& document) {
  return json::encode(document);
}

Value encode_scene_node(const SceneNode& node) {
  return json::encode(node);
}

std::string write_scene_document(const SceneDocument& document) {
  std::string out;
  append_scene_document(out, document);
  return out;
}

void append_scene_document(std::string& out, const SceneDocument& document) {
  // Must produce the same bytes as json::write over encode_scene_document, so a change to either
  // writer's format has to be matched in the other.
  detail::TextWriter<SceneDocument>::write(out, document);
}

}  // namespace pelm::scene
