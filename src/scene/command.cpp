/*
 * Decodes scene commands from JSON and encodes them again, with helpers that look up a command's
 * type name and count how deeply commands are nested.
 */
#include "scene/command.hpp"

#include <utility>

#include "scene/moving_decode.hpp"

namespace pelm::scene {

namespace detail {
namespace {

// Kept per thread, so decodes running at the same time do not add to each other's depth.
thread_local std::size_t command_depth = 0;

}  // namespace

CommandDepthGuard::CommandDepthGuard() {
  ++command_depth;
}

CommandDepthGuard::~CommandDepthGuard() {
  --command_depth;
}

// The constructor has already counted this command, so the depth is at least 1. At 0 the unsigned
// subtraction would wrap round to a huge value and report the limit as exceeded.
bool CommandDepthGuard::exceeded() const {
  // The command at depth d (1 for the outermost) is an object or array at nesting level
  // 2d - 1 of the command's JSON value.
  return 2 * command_depth - 1 > json::kMaxDepth;
}

std::optional<std::size_t> command_type_index(std::string_view tag) {
  for (std::size_t i = 0; i < kSceneCommandTypes.size(); ++i) {
    if (tag == kSceneCommandTypes[i]) return i;
  }
  return std::nullopt;
}

std::string unknown_command_type(std::string_view tag) {
  std::string message = "unknown variant `";
  message.append(tag);
  message.append("`, expected one of ");
  for (std::size_t i = 0; i < kSceneCommandTypes.size(); ++i) {
    if (i > 0) message.append(", ");
    message.push_back('`');
    message.append(kSceneCommandTypes[i]);
    message.push_back('`');
  }
  return message;
}

}  // namespace detail

Result<SceneCommand> decode_scene_command(const Value& value) {
  return json::decode<SceneCommand>(value);
}

Result<SceneCommand> decode_scene_command(Value&& value) {
  return detail::decode_moving<SceneCommand>(std::move(value));
}

Value encode_scene_command(const SceneCommand& command) {
  return json::encode(command);
}

}  // namespace pelm::scene
