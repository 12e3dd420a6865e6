#include "scene/apply.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>

#include <boost/unordered/unordered_flat_map.hpp>

namespace pelm::scene {
namespace {

using Kind = SceneValidationError::Kind;

// Finds the first node with an id, in document order. One lookup is a plain scan; from the
// second lookup on, an index of ids to first positions is built and kept for the rest of the
// command (a batch included) until the nodes are reordered, removed or renamed.
class NodeLocator {
 public:
  explicit NodeLocator(std::vector<SceneNode>& nodes) : nodes_(nodes) {}

  std::optional<std::size_t> find(std::string_view id) {
    if (!indexed_ && scans_ < kScansBeforeIndex) {
      ++scans_;
      for (std::size_t i = 0; i < nodes_.size(); ++i) {
        if (nodes_[i].id == id) return i;
      }
      return std::nullopt;
    }
    if (!indexed_) build();
    auto it = index_.find(id);
    if (it == index_.end()) return std::nullopt;
    return it->second;
  }

  bool indexed() const { return indexed_; }

  void append(const SceneNode& node) {
    const std::size_t capacity = nodes_.capacity();
    nodes_.push_back(node);
    // The index holds views of the ids; a reallocation moves them.
    if (nodes_.capacity() != capacity) {
      invalidate();
    } else if (indexed_) {
      index_.emplace(nodes_.back().id, nodes_.size() - 1);  // keeps an earlier node's entry
    }
  }

  // Replaces the node at `at`, which is the first node of its id.
  void replace(std::size_t at, SceneNode node) {
    if (!indexed_) {
      nodes_[at] = std::move(node);
    } else if (node.id == nodes_[at].id) {
      index_.erase(nodes_[at].id);  // before the view's text goes away
      nodes_[at] = std::move(node);
      index_.emplace(nodes_[at].id, at);
    } else {
      // A later node with the old id becomes its first one: start over.
      nodes_[at] = std::move(node);
      invalidate();
    }
  }

  void invalidate() {
    index_.clear();
    indexed_ = false;
    scans_ = 0;
  }

 private:
  static constexpr std::size_t kScansBeforeIndex = 1;

  void build() {
    index_.reserve(nodes_.size());
    for (std::size_t i = 0; i < nodes_.size(); ++i)
      index_.emplace(nodes_[i].id, i);
    indexed_ = true;
  }

  std::vector<SceneNode>& nodes_;
  boost::unordered_flat_map<std::string_view, std::size_t> index_;
  bool indexed_ = false;
  std::size_t scans_ = 0;
};

class Applier {
 public:
  explicit Applier(SceneDocument& working) : doc_(working), nodes_(working.nodes) {}

  SceneResult<void> apply(const SceneCommand& command) {
    return std::visit([this](const auto& c) { return run(c); }, command.value);
  }

 private:
  SceneResult<void> run(const NodeCreate& c) {
    nodes_.append(c.node);
    return {};
  }

  SceneResult<void> run(const NodeUpdate& c) {
    const auto at = nodes_.find(c.node_id);
    if (!at) return scene_failure(Kind::NodeNotFound, c.node_id);
    if (!c.changes.is_object()) return scene_failure(Kind::InvalidChanges);
    // A shallow merge over the node's written form: members are replaced or added whole.
    Value merged = encode_scene_node(doc_.nodes[*at]);
    for (const auto& [name, value] : c.changes.get_ref<const Value::object_t&>()) {
      merged[name] = value;
    }
    auto node = decode_scene_node(std::move(merged));
    if (!node) return scene_failure(Kind::InvalidChanges);
    nodes_.replace(*at, std::move(*node));
    return {};
  }

  SceneResult<void> run(const NodeDelete& c) {
    auto& nodes = doc_.nodes;
    std::size_t first = 0;
    if (nodes_.indexed()) {
      const auto at = nodes_.find(c.node_id);
      if (!at) return scene_failure(Kind::NodeNotFound, c.node_id);
      first = *at;
    }
    const auto kept_end =
        std::remove_if(nodes.begin() + static_cast<std::ptrdiff_t>(first), nodes.end(),
                       [&](const SceneNode& n) { return n.id == c.node_id; });
    if (kept_end == nodes.end()) return scene_failure(Kind::NodeNotFound, c.node_id);
    nodes.erase(kept_end, nodes.end());
    nodes_.invalidate();
    std::erase_if(doc_.edges, [&](const SceneEdge& e) {
      return e.from.node_id == c.node_id || e.to.node_id == c.node_id;
    });
    return {};
  }

  SceneResult<void> run(const NodeMove& c) {
    for (const auto& id : c.node_ids) {
      const auto at = nodes_.find(id);
      if (!at) return scene_failure(Kind::NodeNotFound, id);
      auto& position = doc_.nodes[*at].position;
      position.x += c.delta.x;
      position.y += c.delta.y;
    }
    return {};
  }

  SceneResult<void> run(const EdgeCreate& c) {
    doc_.edges.push_back(c.edge);
    return {};
  }

  SceneResult<void> run(const EdgeDelete& c) {
    if (std::erase_if(doc_.edges, [&](const SceneEdge& e) { return e.id == c.edge_id; }) == 0) {
      return scene_failure(Kind::EdgeNotFound, c.edge_id);
    }
    return {};
  }

  SceneResult<void> run(const CameraSet& c) {
    doc_.camera = c.camera;
    return {};
  }

  // Nesting is bounded by the command reader's depth limit.
  SceneResult<void> run(const Batch& c) {
    for (const auto& command : c.commands) {
      if (auto r = apply(command); !r) return r;
    }
    return {};
  }

  SceneDocument& doc_;
  NodeLocator nodes_;
};

}  // namespace

SceneResult<void> apply_scene_command_in_place(SceneDocument& working,
                                               const SceneCommand& command) {
  return Applier(working).apply(command);
}

SceneResult<SceneDocument> apply_scene_command(const SceneDocument& document,
                                               const SceneCommand& command,
                                               const time::Clock& clock) {
  SceneDocument working = document;
  if (auto r = apply_scene_command_in_place(working, command); !r) {
    return std::unexpected(std::move(r.error()));
  }
  if (auto r = validate_scene_document(working); !r) return std::unexpected(std::move(r.error()));
  if (document.revision == std::numeric_limits<std::int64_t>::max()) {
    return scene_failure(Kind::RevisionOverflow);
  }
  working.revision = document.revision + 1;
  working.updated_at = time::now_rfc3339(clock);
  return working;
}

}  // namespace pelm::scene
