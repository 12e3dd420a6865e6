#pragma once
// Scene commands: one edit of a document, a JSON object tagged by its member `type`
// ({"type":"node.move","nodeIds":["a"],"delta":{"x":1,"y":2}}) or an array of the tag and the
// command's fields in declaration order (["node.move",["a"],[1,2]]). Batches nest.

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "json/decode.hpp"
#include "json/json.hpp"
#include "scene/document.hpp"

namespace pelm::scene {

struct SceneCommand;

// The JSON name of each variant completes the reader's "struct variant SceneCommand::..." text.

// Appends `node` to the document.
struct NodeCreate {
  SceneNode node;

  static constexpr std::string_view kType = "node.create";
  static constexpr std::string_view kJsonName = "variant SceneCommand::NodeCreate";
  static constexpr auto json_fields() { return std::tuple{json::field("node", &NodeCreate::node)}; }
};

// Sets the members of `changes` (an object when applied) in the first node with `nodeId`.
struct NodeUpdate {
  std::string node_id;
  Value changes;

  static constexpr std::string_view kType = "node.update";
  static constexpr std::string_view kJsonName = "variant SceneCommand::NodeUpdate";
  static constexpr auto json_fields() {
    return std::tuple{json::field("nodeId", &NodeUpdate::node_id),
                      json::field("changes", &NodeUpdate::changes)};
  }
};

// Removes every node with `nodeId` and every edge that touches that id.
struct NodeDelete {
  std::string node_id;

  static constexpr std::string_view kType = "node.delete";
  static constexpr std::string_view kJsonName = "variant SceneCommand::NodeDelete";
  static constexpr auto json_fields() {
    return std::tuple{json::field("nodeId", &NodeDelete::node_id)};
  }
};

// Moves the first node with each listed id by `delta`; an id listed twice moves twice.
struct NodeMove {
  std::vector<std::string> node_ids;
  Point delta;

  static constexpr std::string_view kType = "node.move";
  static constexpr std::string_view kJsonName = "variant SceneCommand::NodeMove";
  static constexpr auto json_fields() {
    return std::tuple{json::field("nodeIds", &NodeMove::node_ids),
                      json::field("delta", &NodeMove::delta)};
  }
};

// Appends `edge` to the document.
struct EdgeCreate {
  SceneEdge edge;

  static constexpr std::string_view kType = "edge.create";
  static constexpr std::string_view kJsonName = "variant SceneCommand::EdgeCreate";
  static constexpr auto json_fields() { return std::tuple{json::field("edge", &EdgeCreate::edge)}; }
};

// Removes every edge with `edgeId`.
struct EdgeDelete {
  std::string edge_id;

  static constexpr std::string_view kType = "edge.delete";
  static constexpr std::string_view kJsonName = "variant SceneCommand::EdgeDelete";
  static constexpr auto json_fields() {
    return std::tuple{json::field("edgeId", &EdgeDelete::edge_id)};
  }
};

// Replaces the camera.
struct CameraSet {
  SceneCamera camera;

  static constexpr std::string_view kType = "camera.set";
  static constexpr std::string_view kJsonName = "variant SceneCommand::CameraSet";
  static constexpr auto json_fields() {
    return std::tuple{json::field("camera", &CameraSet::camera)};
  }
};

// Carries out its commands in order; the first failure fails the whole batch.
struct Batch {
  std::vector<SceneCommand> commands;

  static constexpr std::string_view kType = "scene.batch";
  static constexpr std::string_view kJsonName = "variant SceneCommand::Batch";
  static constexpr auto json_fields() {
    return std::tuple{json::field("commands", &Batch::commands)};
  }
};

struct SceneCommand {
  using Variant = std::variant<NodeCreate, NodeUpdate, NodeDelete, NodeMove, EdgeCreate, EdgeDelete,
                               CameraSet, Batch>;
  Variant value;

  // The command's tag, for example "node.move".
  std::string_view type() const;
};

template <class Variant>
struct CommandTypesOf;
template <class... Command>
struct CommandTypesOf<std::variant<Command...>> {
  static constexpr std::array<std::string_view, sizeof...(Command)> value{Command::kType...};
};

// The tags, in the order of SceneCommand::Variant (each command's own kType): decoding goes by
// index.
inline constexpr auto kSceneCommandTypes = CommandTypesOf<SceneCommand::Variant>::value;

inline std::string_view SceneCommand::type() const {
  return kSceneCommandTypes[value.index()];
}

// Reads a command, or fails with the JSON reader's message ("missing field `type`", "unknown
// variant `x`, expected one of ...", "invalid type: ..., expected internally tagged enum
// SceneCommand", ...). Batches nested deeper than the reader's depth limit are refused with
// "recursion limit exceeded".
Result<SceneCommand> decode_scene_command(const Value& value);
Result<SceneCommand> decode_scene_command(Value&& value);

// The object form: `type` with the command's fields, in name order.
Value encode_scene_command(const SceneCommand& command);

namespace detail {

// Counts the commands being read on this thread, so that nested batches stay within the JSON
// reader's depth limit instead of exhausting the stack.
class CommandDepthGuard {
 public:
  CommandDepthGuard();
  ~CommandDepthGuard();
  CommandDepthGuard(const CommandDepthGuard&) = delete;
  CommandDepthGuard& operator=(const CommandDepthGuard&) = delete;

  // True when the command being read sits deeper than json::kMaxDepth levels of nesting
  // (each batch adds two: its object and its `commands` array).
  bool exceeded() const;
};

// The index in SceneCommand::Variant of a tag, if it names a command.
std::optional<std::size_t> command_type_index(std::string_view tag);
// "unknown variant `x`, expected one of `node.create`, ..."
std::string unknown_command_type(std::string_view tag);

// The elements of an array source after its first (the fields after the tag).
template <class S>
class TailSource {
 public:
  static constexpr bool kFromText = S::kFromText;
  explicit TailSource(const S& s) : s_(s) {}
  json::detail::Kind kind() const { return json::detail::Kind::Array; }
  std::size_t size() const { return s_.size() - 1; }
  auto item(std::size_t i) const { return s_.item(i + 1); }
  std::size_t begin() const { return s_.begin(); }
  std::size_t end() const { return s_.end(); }
  std::size_t item_begin(std::size_t i) const { return s_.item_begin(i + 1); }

 private:
  S s_;
};

}  // namespace detail
}  // namespace pelm::scene

namespace pelm::json::detail {

template <>
struct Codec<scene::SceneCommand> {
  using Variant = scene::SceneCommand::Variant;

  template <class S>
  static void read(const S& s, scene::SceneCommand& out) {
    scene::detail::CommandDepthGuard guard;
    if (guard.exceeded()) throw DecodeFailure{"recursion limit exceeded", s.begin() + 1};
    if (s.kind() == Kind::Object) {
      std::optional<S> tag;
      s.each_member([&](const std::string& key, std::size_t after_key, const S& value) {
        if (key != "type") return;
        if (tag) throw DecodeFailure{"duplicate field `type`", after_key};
        tag.emplace(value);
      });
      if (!tag) throw DecodeFailure{"missing field `type`", s.end()};
      // The tag is not a member of any variant, so the variant's reader passes over it.
      with_variant(tag_index(*tag), out, [&](auto& variant) {
        Codec<std::remove_cvref_t<decltype(variant)>>::read_object(s, variant);
      });
    } else if (s.kind() == Kind::Array) {
      if (s.size() == 0) throw DecodeFailure{"missing field `type`", s.end()};
      const scene::detail::TailSource<S> fields(s);
      with_variant(tag_index(s.item(0)), out, [&](auto& variant) {
        Codec<std::remove_cvref_t<decltype(variant)>>::read_array(fields, variant);
      });
    } else {
      invalid_type(s, "internally tagged enum SceneCommand");
    }
  }

  template <class J>
  static J write(const scene::SceneCommand& command) {
    J fields = std::visit(
        [](const auto& variant) {
          return Codec<std::remove_cvref_t<decltype(variant)>>::template write<J>(variant);
        },
        command.value);
    J out(J::value_t::object);
    append_member(out, "type", J(std::string(command.type())));
    for (auto it = fields.begin(); it != fields.end(); ++it) {
      append_member(out, it.key(), std::move(it.value()));
    }
    return out;
  }

 private:
  template <class S>
  static std::size_t tag_index(const S& tag) {
    if (tag.kind() != Kind::String) invalid_type(tag, "variant identifier");
    const std::string& text = tag.string();
    if (auto index = scene::detail::command_type_index(text)) return *index;
    throw DecodeFailure{scene::detail::unknown_command_type(text), tag.end()};
  }

  // Makes the variant of index `index` the command's value and hands it to `f`.
  template <std::size_t I = 0, class F>
  static void with_variant(std::size_t index, scene::SceneCommand& out, F&& f) {
    if constexpr (I < std::variant_size_v<Variant>) {
      if (index == I) {
        f(out.value.template emplace<I>());
        return;
      }
      with_variant<I + 1>(index, out, std::forward<F>(f));
    }
  }
};

}  // namespace pelm::json::detail
