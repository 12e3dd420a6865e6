/*
 * Edits a scene document in place and records each edit so that it can be taken back.
 * Applier::apply visits a command and calls the run overload for its kind; a batch sends its
 * members through the same apply, so they share one NodeLocator and one journal. The locator's
 * index rests on node positions and ids, so an edit that shifts or renames nodes must go through
 * the locator or invalidate it. A journal has to be made from the document before the command
 * runs. apply_scene_command works on a copy without a journal, then validates it and raises the
 * revision.
 */
#include "scene/apply.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>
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
    // With kScansBeforeIndex at 1, moving nodes a, b and c scans for a, builds the index for b and
    // reads it for c. A command with one lookup pays for no index.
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
      // Entered anew because the key must view the text of the node now stored; the position is
      // unchanged.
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
    // The next lookup scans again, so a batch that alternates lookups and removals does not
    // rebuild the index each time.
    scans_ = 0;
  }

 private:
  static constexpr std::size_t kScansBeforeIndex = 1;

  void build() {
    index_.reserve(nodes_.size());
    // Walks from the front, and emplace leaves an existing key alone: with the same id at 1 and 4
    // the index answers 1, as the scan does. The index must be empty beforehand.
    for (std::size_t i = 0; i < nodes_.size(); ++i)
      index_.emplace(nodes_[i].id, i);
    indexed_ = true;
  }

  std::vector<SceneNode>& nodes_;
  boost::unordered_flat_map<std::string_view, std::size_t> index_;
  bool indexed_ = false;
  std::size_t scans_ = 0;
};

// Removes the records that `drop` picks, keeping the others in their order; each removed
// record goes to `out` with its index, when out is given. Answers how many went.
template <class T, class Drop>
std::size_t remove_records(std::vector<T>& list, std::size_t from, Drop drop,
                           std::vector<Removed<T>>* out) {
  // Compacts in one pass: dropping B from [A, B, C, B] gives `out` {1, B} and {3, B}, leaves [A,
  // C] and answers 2. Records before `from` are not tested, so the caller must know that none of
  // them match.
  std::size_t kept = from;
  for (std::size_t i = from; i < list.size(); ++i) {
    if (drop(list[i])) {
      if (out != nullptr) out->push_back({i, std::move(list[i])});
      continue;
    }
    if (kept != i) list[kept] = std::move(list[i]);
    ++kept;
  }
  const std::size_t gone = list.size() - kept;
  list.resize(kept);
  return gone;
}

// Puts removed records back in their places (the inverse of remove_records).
template <class T>
void restore_records(std::vector<T>& list, std::vector<Removed<T>>& removed) {
  if (removed.empty()) return;
  // Fills from the back so that no record is overwritten before it has moved. With [A, C] and
  // removed {1, B}, {3, B}, the list grows to 4: B goes to 3, C from 1 to 2, B to 1, and the loop
  // ends with A untouched. `removed` must be ascending.
  std::size_t read = list.size();
  std::size_t write = list.size() + removed.size();
  std::size_t back = removed.size();
  list.resize(write);
  // Below the first removed record, every record is in its place already.
  while (back > 0) {
    --write;
    if (back > 0 && removed[back - 1].at == write) {
      list[write] = std::move(removed[--back].value);
    } else {
      list[write] = std::move(list[--read]);
    }
  }
}

// Marks the records of `list` among `removed` (indices before the removal, ascending) that were
// in the list before the command, with their index before the command.
template <class T>
void track_removal(SceneJournal::ListTrack& track, const std::vector<Removed<T>>& removed,
                   std::string_view (*id_of)(const T&)) {
  std::vector<std::pair<std::size_t, std::string>> fresh;
  std::size_t j = 0;
  std::size_t offset = 0;
  for (const auto& r : removed) {
    // From here on the records were added by the command itself, and they have no index from
    // before it.
    if (r.at >= track.prefix) break;
    std::size_t original = r.at + offset;
    // Each earlier removal at or below the position pushes the original index up by one. If B went
    // from [A, B, C, D] and D now goes from place 2, B's index 1 is passed and D gets 3. Both
    // lists ascend, so `j` and `offset` carry over to the next record.
    while (j < track.removed.size() && track.removed[j].first <= original) {
      ++offset;
      ++original;
      ++j;
    }
    fresh.emplace_back(original, std::string(id_of(r.value)));
  }
  if (fresh.empty()) return;
  track.prefix -= fresh.size();
  std::vector<std::pair<std::size_t, std::string>> merged;
  merged.reserve(track.removed.size() + fresh.size());
  // Both lists ascend and share no index; the merge keeps the order that the walk above relies on
  // at the next removal.
  std::merge(std::make_move_iterator(track.removed.begin()),
             std::make_move_iterator(track.removed.end()), std::make_move_iterator(fresh.begin()),
             std::make_move_iterator(fresh.end()), std::back_inserter(merged),
             [](const auto& a, const auto& b) { return a.first < b.first; });
  track.removed = std::move(merged);
}

std::string_view node_id_of(const SceneNode& node) {
  return node.id;
}
std::string_view edge_id_of(const SceneEdge& edge) {
  return edge.id;
}

// Lives for one command, nested batches included. With a null journal nothing is recorded and the
// edits are the same.
class Applier {
 public:
  Applier(SceneDocument& working, SceneJournal* journal)
      : doc_(working), nodes_(working.nodes), journal_(journal) {}

  SceneResult<void> apply(const SceneCommand& command) {
    return std::visit([this](const auto& c) { return run(c); }, command.value);
  }

 private:
  SceneResult<void> run(const NodeCreate& c) {
    // An id already in use is not refused here; lookups go on finding the earlier node.
    nodes_.append(c.node);
    if (journal_ != nullptr) journal_->node_appended();
    return {};
  }

  SceneResult<void> run(const NodeUpdate& c) {
    const auto at = nodes_.find(c.node_id);
    if (!at) return scene_failure(Kind::NodeNotFound, c.node_id);
    if (!c.changes.is_object()) return scene_failure(Kind::InvalidChanges);
    // A shallow merge over the node's written form: members are replaced or added whole.
    Value merged = encode_scene_node(doc_.nodes[*at]);
    // A member given as null is stored as null, not taken out. The merge works on a separate
    // value, so changes that fail to decode leave the document as it was.
    for (const auto& [name, value] : c.changes.get_ref<const Value::object_t&>()) {
      merged[name] = value;
    }
    auto node = decode_scene_node(std::move(merged));
    if (!node) return scene_failure(Kind::InvalidChanges);
    // Told before the replacement, while the old node is still in the list to be copied and
    // `*node` has not been moved from.
    if (journal_ != nullptr) journal_->node_replaced(*at, doc_.nodes[*at], *node);
    nodes_.replace(*at, std::move(*node));
    return {};
  }

  SceneResult<void> run(const NodeDelete& c) {
    auto& nodes = doc_.nodes;
    std::size_t first = 0;
    // An existing index gives the first match, and the removal starts there. Without one, the
    // removal's own pass finds the node, so no separate lookup is made.
    if (nodes_.indexed()) {
      const auto at = nodes_.find(c.node_id);
      if (!at) return scene_failure(Kind::NodeNotFound, c.node_id);
      first = *at;
    }
    std::vector<Removed<SceneNode>> removed_nodes;
    std::vector<Removed<SceneEdge>> removed_edges;
    const bool journaled = journal_ != nullptr;
    // Takes out all nodes with this id, not just the first; when there are none, nothing has
    // changed and the edges are left alone.
    if (remove_records(
            nodes, first, [&](const SceneNode& n) { return n.id == c.node_id; },
            journaled ? &removed_nodes : nullptr) == 0) {
      return scene_failure(Kind::NodeNotFound, c.node_id);
    }
    // Later nodes have moved down, so the index's positions and the texts it views no longer hold.
    nodes_.invalidate();
    remove_records(
        doc_.edges, 0,
        [&](const SceneEdge& e) {
          return e.from.node_id == c.node_id || e.to.node_id == c.node_id;
        },
        journaled ? &removed_edges : nullptr);
    // Nodes and their edges form one step, so undo brings them back together.
    if (journaled) journal_->removed(std::move(removed_nodes), std::move(removed_edges));
    return {};
  }

  SceneResult<void> run(const NodeMove& c) {
    for (const auto& id : c.node_ids) {
      const auto at = nodes_.find(id);
      if (!at) return scene_failure(Kind::NodeNotFound, id);
      // Recorded before the shift. An id listed twice moves twice: with x at 0 and a delta of 10
      // the steps keep 0 and 10, and undoing them in reverse ends at 0.
      if (journal_ != nullptr) journal_->node_moving(*at, doc_.nodes[*at]);
      auto& position = doc_.nodes[*at].position;
      position.x += c.delta.x;
      position.y += c.delta.y;
    }
    return {};
  }

  SceneResult<void> run(const EdgeCreate& c) {
    doc_.edges.push_back(c.edge);
    if (journal_ != nullptr) journal_->edge_appended();
    return {};
  }

  SceneResult<void> run(const EdgeDelete& c) {
    std::vector<Removed<SceneEdge>> removed;
    // Removes all edges with the id, duplicates included.
    if (remove_records(
            doc_.edges, 0, [&](const SceneEdge& e) { return e.id == c.edge_id; },
            journal_ != nullptr ? &removed : nullptr) == 0) {
      return scene_failure(Kind::EdgeNotFound, c.edge_id);
    }
    if (journal_ != nullptr) journal_->removed({}, std::move(removed));
    return {};
  }

  SceneResult<void> run(const CameraSet& c) {
    if (journal_ != nullptr) journal_->camera_changing(doc_.camera);
    doc_.camera = c.camera;
    return {};
  }

  // Nesting is bounded by the command reader's depth limit.
  SceneResult<void> run(const Batch& c) {
    for (const auto& command : c.commands) {
      // Stops at the first failure with the earlier members' edits still in place; an empty batch
      // succeeds.
      if (auto r = apply(command); !r) return r;
    }
    return {};
  }

  SceneDocument& doc_;
  NodeLocator nodes_;
  SceneJournal* journal_;
};

}  // namespace

SceneJournal::SceneJournal(const SceneDocument& before) {
  // At the start every record is one of before the command, so the prefix is the whole list.
  nodes_.prefix = before.nodes.size();
  edges_.prefix = before.edges.size();
}

void SceneJournal::keep_original(std::size_t at, const SceneNode& node) {
  // Skips nodes the command added and ids already kept, so a node moved twice keeps its first
  // value. The place is tested first, so an added node's id does not enter the set.
  if (at >= nodes_.prefix || !original_ids_.insert(node.id).second) return;
  originals_.push_back(node);
  original_places_.push_back(at);
}

void SceneJournal::node_moving(std::size_t at, const SceneNode& node) {
  keep_original(at, node);
  steps_.emplace_back(NodeMoved{at, node.position});
}

void SceneJournal::node_replaced(std::size_t at, SceneNode old, const SceneNode& now) {
  // Must run before `old` is moved into the step.
  keep_original(at, old);
  renamed_ = renamed_ || old.id != now.id;
  steps_.emplace_back(NodeReplaced{at, std::move(old)});
}

void SceneJournal::removed(std::vector<Removed<SceneNode>> nodes,
                           std::vector<Removed<SceneEdge>> edges) {
  // The track copies the ids it needs, so this comes before the lists are moved into the step at
  // the end.
  track_removal(nodes_, nodes, node_id_of);
  for (std::size_t& place : original_places_) {
    if (place == kGone) continue;
    std::size_t below = 0;
    // Counts the removed nodes below the place: with 2 and 4 removed, place 5 becomes 3, while
    // place 4 becomes kGone. The early break relies on ascending indices.
    for (const auto& r : nodes) {
      if (r.at == place) {
        place = kGone;
        break;
      }
      if (r.at > place) break;
      ++below;
    }
    if (place != kGone) place -= below;
  }
  track_removal(edges_, edges, edge_id_of);
  steps_.emplace_back(RecordsRemoved{std::move(nodes), std::move(edges)});
}

void SceneJournal::camera_changing(const SceneCamera& old) {
  // Later camera changes leave this first value alone, while each of them still adds its own step
  // for undo.
  if (!camera_before_) camera_before_ = old;
  steps_.emplace_back(CameraChanged{old});
}

void SceneJournal::undo(SceneDocument& document) {
  struct Undo {
    SceneDocument& doc;
    void operator()(NodeAppended&) const { doc.nodes.pop_back(); }
    void operator()(EdgeAppended&) const { doc.edges.pop_back(); }
    void operator()(NodeMoved& s) const { doc.nodes[s.at].position = s.old; }
    void operator()(NodeReplaced& s) const { doc.nodes[s.at] = std::move(s.old); }
    void operator()(RecordsRemoved& s) const {
      restore_records(doc.nodes, s.nodes);
      restore_records(doc.edges, s.edges);
    }
    void operator()(CameraChanged& s) const { doc.camera = s.old; }
  };
  // In reverse, each step meets the lists as they were right after it ran. That is why pop_back
  // takes off the appended record and the stored indices fit again; the document must not have
  // been changed otherwise in between.
  for (auto step = steps_.rbegin(); step != steps_.rend(); ++step) {
    std::visit(Undo{document}, *step);
  }
  // A second undo does nothing. The tracks, the originals and the earlier camera are not reset.
  steps_.clear();
}

SceneResult<void> apply_scene_command_in_place(SceneDocument& working, const SceneCommand& command,
                                               SceneJournal* journal) {
  return Applier(working, journal).apply(command);
}

SceneResult<SceneDocument> apply_scene_command(const SceneDocument& document,
                                               const SceneCommand& command,
                                               const time::Clock& clock) {
  SceneDocument working = document;
  // No journal is needed: on failure the copy is simply dropped.
  if (auto r = apply_scene_command_in_place(working, command); !r) {
    return std::unexpected(std::move(r.error()));
  }
  if (auto r = validate_scene_document(working); !r) return std::unexpected(std::move(r.error()));
  // Tested before the addition, since signed overflow is undefined. Validation comes first, so an
  // invalid result at the highest revision reports the validation error.
  if (document.revision == std::numeric_limits<std::int64_t>::max()) {
    return scene_failure(Kind::RevisionOverflow);
  }
  working.revision = document.revision + 1;
  working.updated_at = time::now_rfc3339(clock);
  return working;
}

}  // namespace pelm::scene
