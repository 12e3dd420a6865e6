#pragma once
// Applying scene commands: one command turns a document into the next.

#include <cstddef>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "base/time.hpp"
#include "scene/command.hpp"
#include "scene/document.hpp"
#include "scene/validation.hpp"

namespace pelm::scene {

// Carries out `command` on a copy of `document`, validates the copy, then raises its revision
// by 1 and sets its `updatedAt` to the clock's time (RFC 3339). `document` itself is never
// changed: a failure of the command, of a step of a batch or of the validation returns the
// error and nothing else. A document whose revision cannot be raised any more fails with
// "scene_revision_overflow".
SceneResult<SceneDocument> apply_scene_command(const SceneDocument& document,
                                               const SceneCommand& command,
                                               const time::Clock& clock = *time::system_clock());

// A record taken out of a list, with its place in the list just before it went.
template <class T>
struct Removed {
  std::size_t at = 0;
  T value;
};

// What a command did to a document edited in place, step by step, so that it can be undone and
// told: the old value of each record it replaced, moved or removed, and which records it added.
// The lists change only at their ends (appends) and by removals, so a list is always the
// records it had before the command that are still there, in their order (its "prefix"), then
// the records the command added that are still there (its "tail").
//
// Thread safety: none; one journal belongs to one command on one document.
class SceneJournal {
 public:
  // Where a list's records of before the command went.
  struct ListTrack {
    std::size_t prefix = 0;  // records of before the command still in the list, at its start
    // The records of before the command that it removed: their index before the command and
    // their id, by index.
    std::vector<std::pair<std::size_t, std::string>> removed;
  };

  explicit SceneJournal(const SceneDocument& before);

  // Undoes every step, last first: the document is as it was before the command.
  void undo(SceneDocument& document);

  const ListTrack& nodes() const { return nodes_; }
  const ListTrack& edges() const { return edges_; }
  // The value before the command of each node of before the command that a step moved or
  // replaced, by id (ids of such nodes are not changed; see renamed()).
  const std::vector<SceneNode>& node_originals() const { return originals_; }
  // Where each of those nodes is now, or kGone when the command removed it.
  const std::vector<std::size_t>& node_original_places() const { return original_places_; }
  static constexpr std::size_t kGone = static_cast<std::size_t>(-1);
  // Whether a "node.update" gave a node another id.
  bool renamed() const { return renamed_; }
  // The camera before the command, when "camera.set" ran.
  const std::optional<SceneCamera>& camera_before() const { return camera_before_; }

  // ---- the steps, told by the applier before (changing) or after (appended) they happen
  void node_appended() { steps_.emplace_back(NodeAppended{}); }
  void edge_appended() { steps_.emplace_back(EdgeAppended{}); }
  void node_moving(std::size_t at, const SceneNode& node);
  void node_replaced(std::size_t at, SceneNode old, const SceneNode& now);
  void removed(std::vector<Removed<SceneNode>> nodes, std::vector<Removed<SceneEdge>> edges);
  void camera_changing(const SceneCamera& old);

 private:
  struct NodeAppended {};
  struct EdgeAppended {};
  struct NodeMoved {
    std::size_t at;
    Point old;
  };
  struct NodeReplaced {
    std::size_t at;
    SceneNode old;
  };
  struct RecordsRemoved {
    std::vector<Removed<SceneNode>> nodes;
    std::vector<Removed<SceneEdge>> edges;
  };
  struct CameraChanged {
    SceneCamera old;
  };
  using Step = std::variant<NodeAppended, EdgeAppended, NodeMoved, NodeReplaced, RecordsRemoved,
                            CameraChanged>;

  void keep_original(std::size_t at, const SceneNode& node);

  std::vector<Step> steps_;
  ListTrack nodes_;
  ListTrack edges_;
  std::vector<SceneNode> originals_;
  std::vector<std::size_t> original_places_;
  std::unordered_set<std::string> original_ids_;
  bool renamed_ = false;
  std::optional<SceneCamera> camera_before_;
};

// The step that carries out one command on a working copy, batches included, without
// validating it or touching its revision. On failure the working copy may be half edited: it is
// meant to be dropped, or undone with `journal` when one was given (which then holds every step
// that ran).
SceneResult<void> apply_scene_command_in_place(SceneDocument& working, const SceneCommand& command,
                                               SceneJournal* journal = nullptr);

}  // namespace pelm::scene
