#include "scene/kept.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <string_view>
#include <utility>

#include <boost/unordered/unordered_flat_map.hpp>
#include <boost/unordered/unordered_flat_set.hpp>

#include "scene/apply.hpp"
#include "scene/change.hpp"

namespace pelm::scene {

namespace {

using Kind = SceneValidationError::Kind;

constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
// Up to this many ids, a record's id is compared with each of them; beyond, they are hashed.
constexpr std::size_t kPlainCompare = 8;

// A set of ids, compared plainly while it is small or asked little; hashed beyond.
class IdSet {
 public:
  IdSet() = default;
  template <class Range>
  explicit IdSet(const Range& ids) {
    for (const auto& id : ids)
      add(id);
  }

  void add(std::string_view id) {
    ids_.push_back(id);
    if (hashed_) hashed_->insert(id);
  }

  bool contains(std::string_view id) const {
    if (!hashed_ && ids_.size() > kPlainCompare && ++asked_ > kPlainCompare) {
      hashed_.emplace(ids_.begin(), ids_.end());
    }
    if (hashed_) return hashed_->contains(id);
    return std::ranges::find(ids_, id) != ids_.end();
  }

  bool empty() const { return ids_.empty(); }

 private:
  std::vector<std::string_view> ids_;
  mutable std::size_t asked_ = 0;
  mutable std::optional<boost::unordered_flat_set<std::string_view>> hashed_;
};

// How many records of a list bear an id, and where the first of them is.
struct Found {
  std::string_view id;
  std::size_t count = 0;
  std::size_t first = kNone;
};

// Counts the records of `list` that bear each id of `wanted`, in one pass.
template <class T, class IdOf>
void count_ids(const std::vector<T>& list, std::vector<Found>& wanted, IdOf id_of) {
  if (wanted.empty()) return;
  const auto seen = [&](Found& found, std::size_t at) {
    if (found.count++ == 0) found.first = at;
  };
  if (wanted.size() <= kPlainCompare) {
    for (std::size_t i = 0; i < list.size(); ++i) {
      const std::string_view id = id_of(list[i]);
      for (Found& found : wanted) {
        if (found.id == id) seen(found, i);
      }
    }
    return;
  }
  boost::unordered_flat_map<std::string_view, std::vector<std::size_t>> index;
  for (std::size_t k = 0; k < wanted.size(); ++k)
    index[wanted[k].id].push_back(k);
  for (std::size_t i = 0; i < list.size(); ++i) {
    const auto at = index.find(id_of(list[i]));
    if (at == index.end()) continue;
    for (std::size_t k : at->second)
      seen(wanted[k], i);
  }
}

std::string_view id_of_node(const SceneNode& node) {
  return node.id;
}
std::string_view id_of_edge(const SceneEdge& edge) {
  return edge.id;
}

// The nodes of before the command that it moved or replaced and that are still there: where
// they are and what they were.
struct Survivor {
  std::size_t at;
  const SceneNode* original;
};

struct Touched {
  std::vector<Survivor> survivors;  // in document order
  bool suspect = false;             // a touched record may break a rule
};

// Looks at the records the command touched, on a document that was valid before it: a rule can
// only break there. Untouched nodes keep their ids and geometry, untouched edges their ids and
// ends (a removed node takes its edges along; a node given another id takes the whole road).
Touched look_at_touched(const SceneDocument& document, const SceneJournal& journal) {
  Touched touched;
  const std::size_t node_tail = journal.nodes().prefix;
  const std::size_t edge_tail = journal.edges().prefix;
  if (journal.camera_before() && !camera_zoom_valid(document.camera.zoom)) touched.suspect = true;

  // Nodes the command had before: where they are now is known; their ids are as they were, so
  // only an added node can share one.
  const auto& places = journal.node_original_places();
  for (std::size_t k = 0; k < places.size(); ++k) {
    if (places[k] == SceneJournal::kGone) continue;
    if (!node_geometry_valid(document.nodes[places[k]])) touched.suspect = true;
    touched.survivors.push_back({places[k], &journal.node_originals()[k]});
  }
  std::ranges::sort(touched.survivors, {}, &Survivor::at);

  // Added nodes and the ends of added edges: counted over the whole list, in one pass.
  std::vector<Found> nodes;
  for (std::size_t i = node_tail; i < document.nodes.size(); ++i)
    nodes.push_back({document.nodes[i].id});
  const std::size_t ends = nodes.size();
  for (std::size_t i = edge_tail; i < document.edges.size(); ++i) {
    nodes.push_back({document.edges[i].from.node_id});
    nodes.push_back({document.edges[i].to.node_id});
  }
  count_ids(document.nodes, nodes, id_of_node);
  for (std::size_t k = 0; k < nodes.size(); ++k) {
    const Found& found = nodes[k];
    if (k >= ends) {
      touched.suspect = touched.suspect || found.count == 0;  // an edge's end names no node
    } else if (found.count > 1 || !node_geometry_valid(document.nodes[node_tail + k])) {
      touched.suspect = true;
    }
  }

  std::vector<Found> edges;
  for (std::size_t i = edge_tail; i < document.edges.size(); ++i)
    edges.push_back({document.edges[i].id});
  count_ids(document.edges, edges, id_of_edge);
  for (const Found& found : edges)
    touched.suspect = touched.suspect || found.count > 1;
  return touched;
}

// Whether a record the command added bears the id of one it removed: the list changes
// of that shape are told by the whole comparison.
template <class T>
bool added_again(const std::vector<T>& list, const SceneJournal::ListTrack& track) {
  if (track.removed.empty()) return false;
  IdSet removed;
  for (const auto& [at, id] : track.removed)
    removed.add(id);
  for (std::size_t i = track.prefix; i < list.size(); ++i) {
    if (removed.contains(list[i].id)) return true;
  }
  return false;
}

Value removed_ids(const SceneJournal::ListTrack& track) {
  Value removed = Value::array();
  for (const auto& [at, id] : track.removed)
    removed.push_back(id);
  return removed;
}

// scene_change(before, after) from what the command did: the members a command changes, the
// removed records in their order, the changed records in document order, then the added ones.
Value change_of(const SceneDocument& document, const SceneJournal& journal, const Touched& touched,
                const std::string& old_updated_at) {
  Value members = Value::object();
  members["revision"] = document.revision;
  if (document.updated_at != old_updated_at) members["updatedAt"] = document.updated_at;
  if (journal.camera_before()) {
    Value camera = json::encode(document.camera);
    if (camera != json::encode(*journal.camera_before())) members["camera"] = std::move(camera);
  }

  Value node_set = Value::array();
  for (const Survivor& s : touched.survivors) {
    if (document.nodes[s.at] != *s.original)
      node_set.push_back(encode_scene_node(document.nodes[s.at]));
  }
  for (std::size_t i = journal.nodes().prefix; i < document.nodes.size(); ++i)
    node_set.push_back(encode_scene_node(document.nodes[i]));
  Value edge_set = Value::array();
  for (std::size_t i = journal.edges().prefix; i < document.edges.size(); ++i)
    edge_set.push_back(json::encode(document.edges[i]));

  Value change = Value::object();
  change["members"] = std::move(members);
  change["dropped"] = Value::array();
  change["nodes"] = Value{{"removed", removed_ids(journal.nodes())}, {"set", std::move(node_set)}};
  change["edges"] = Value{{"removed", removed_ids(journal.edges())}, {"set", std::move(edge_set)}};
  return change;
}

// Carries the marks of the last plan over a command: removed nodes lose theirs, touched and
// added nodes are marked.
void carry_track(SceneTrack& track, const SceneDocument& document, const SceneJournal& journal,
                 const Touched& touched) {
  if (!track.planned) return;  // the next plan is made whole
  for (const auto& [at, id] : journal.nodes().removed)
    track.removed_nodes.push_back(id);
  for (const auto& [at, id] : journal.edges().removed) {
    if (at < track.planned_edges) --track.planned_edges;
    track.removed_edges.push_back(id);
  }
  auto& marks = track.node_marks;
  if (!journal.nodes().removed.empty()) {
    std::size_t kept = 0;
    std::size_t next = 0;
    const auto& removed = journal.nodes().removed;
    for (std::size_t i = 0; i < marks.size(); ++i) {
      if (next < removed.size() && removed[next].first == i) {
        ++next;
        continue;
      }
      marks[kept++] = marks[i];
    }
    marks.resize(kept);
  }
  if (marks.size() != journal.nodes().prefix) {
    track.planned = false;  // the marks lost count: the next plan is made whole
    return;
  }
  for (const Survivor& s : touched.survivors)
    marks[s.at] = 1;
  marks.resize(document.nodes.size(), 1);
}

// Today's road for the shapes the quick one leaves: the command on a copy, the whole comparison.
SceneResult<Value> apply_whole(SceneDocument& document, SceneTrack& track,
                               const SceneCommand& command, const time::Clock& clock) {
  auto applied = apply_scene_command(document, command, clock);
  if (!applied) return std::unexpected(std::move(applied.error()));
  Value change = scene_change(document, *applied);
  document = std::move(*applied);
  track.valid = true;
  track.planned = false;
  return change;
}

}  // namespace

SceneTrack track_scene(const SceneDocument& document) {
  SceneTrack track;
  track.valid = validate_scene_document(document).has_value();
  return track;
}

SceneResult<Value> apply_kept_scene_command(SceneDocument& document, SceneTrack& track,
                                            const SceneCommand& command, const time::Clock& clock) {
  if (!track.valid) return apply_whole(document, track, command, clock);
  SceneJournal journal(document);
  if (auto done = apply_scene_command_in_place(document, command, &journal); !done) {
    journal.undo(document);
    return std::unexpected(std::move(done.error()));
  }
  if (journal.renamed() || added_again(document.nodes, journal.nodes()) ||
      added_again(document.edges, journal.edges())) {
    journal.undo(document);
    return apply_whole(document, track, command, clock);
  }
  const Touched touched = look_at_touched(document, journal);
  if (touched.suspect) {
    // The whole check gives the first failure in its order, or finds none.
    if (auto valid = validate_scene_document(document); !valid) {
      journal.undo(document);
      return std::unexpected(std::move(valid.error()));
    }
  }
  if (document.revision == std::numeric_limits<std::int64_t>::max()) {
    journal.undo(document);
    return scene_failure(Kind::RevisionOverflow);
  }
  std::string old_updated_at = std::move(document.updated_at);
  document.revision += 1;
  document.updated_at = time::now_rfc3339(clock);
  Value change = change_of(document, journal, touched, old_updated_at);
  carry_track(track, document, journal, touched);
  return change;
}

void scene_planned(SceneTrack& track, const SceneDocument& document) {
  track.node_marks.assign(document.nodes.size(), 0);
  track.planned_edges = document.edges.size();
  track.removed_nodes.clear();
  track.removed_edges.clear();
  track.planned = track.valid;
}

namespace {

// A record of the next plan: taken from the previous plan (`old`) or made from the document's
// record (`doc`).
struct Take {
  std::size_t old = kNone;
  std::size_t doc = kNone;
};

// How one list of the plan goes from the previous plan to the next.
struct ListWalk {
  std::vector<Take> takes;
  std::vector<std::size_t> set;           // indices into takes of the records "set" tells
  std::vector<std::string_view> dropped;  // ids of previous records left out, in their order
  bool seen_new = false;
  bool whole = false;  // told as {"all"}: a kept record comes after a new one

  void keep(std::size_t old) {
    whole = whole || seen_new;
    takes.push_back({old, kNone});
  }
  void changed(std::size_t doc) {
    whole = whole || seen_new;
    set.push_back(takes.size());
    takes.push_back({kNone, doc});
  }
  void added(std::size_t doc) {
    seen_new = true;
    set.push_back(takes.size());
    takes.push_back({kNone, doc});
  }
  // Whether a record it adds bears the id of one it dropped (a record that went and came back
  // elsewhere: the whole comparison tells that).
  template <class IdOfDoc>
  bool came_back(IdOfDoc id_of_doc) const {
    if (dropped.empty() || !seen_new) return false;
    const IdSet gone(dropped);
    for (const Take& take : takes) {
      if (take.old == kNone && gone.contains(id_of_doc(take.doc))) return true;
    }
    return false;
  }
};

// {"removed", "set"} or {"all"}, as render_plan_change tells a list.
template <class Planned>
Value walk_change(const ListWalk& walk, const std::vector<Planned>& next) {
  if (walk.whole) {
    Value all = Value::array();
    for (const Planned& planned : next)
      all.push_back(json::encode(planned));
    return Value{{"all", std::move(all)}};
  }
  Value removed = Value::array();
  for (std::string_view id : walk.dropped)
    removed.push_back(std::string(id));
  Value set = Value::array();
  for (std::size_t at : walk.set)
    set.push_back(json::encode(next[at]));
  return Value{{"removed", std::move(removed)}, {"set", std::move(set)}};
}

// Planned nodes: untouched nodes keep their place in the plan (their box and so their
// visibility are as they were); touched ones are looked at again.
std::optional<ListWalk> walk_nodes(const SceneDocument& document, const SceneTrack& track,
                                   const std::vector<PlannedNode>& previous,
                                   const RenderFrame& frame) {
  ListWalk walk;
  walk.takes.reserve(previous.size() + 4);
  const IdSet removed(track.removed_nodes);
  std::size_t k = 0;
  const auto skip_removed = [&] {
    while (k < previous.size() && removed.contains(previous[k].node.id))
      walk.dropped.push_back(previous[k++].node.id);
  };
  for (std::size_t i = 0; i < document.nodes.size(); ++i) {
    const SceneNode& node = document.nodes[i];
    const bool visible = node_intersects_view(frame.view, node);
    if (track.node_marks[i] == 0) {
      if (!visible) continue;
      skip_removed();
      if (k == previous.size() || previous[k].node.id != node.id) return std::nullopt;
      walk.keep(k++);
      continue;
    }
    skip_removed();
    if (k < previous.size() && previous[k].node.id == node.id) {
      const PlannedNode& old = previous[k];
      if (!visible) {
        walk.dropped.push_back(old.node.id);
      } else if (old.lod == frame.lod && old.position == planned_position(node, frame) &&
                 old.node == node) {
        walk.keep(k);
      } else {
        walk.changed(i);
      }
      ++k;
    } else if (visible) {
      walk.added(i);
    }
  }
  while (k < previous.size())
    walk.dropped.push_back(previous[k++].node.id);
  if (walk.came_back([&](std::size_t i) { return std::string_view(document.nodes[i].id); })) {
    return std::nullopt;
  }
  return walk;
}

// Planned edges: an edge that is neither new nor touches a touched node is in the plan as it
// was; the others are looked at again against the next plan's nodes.
std::optional<ListWalk> walk_edges(const SceneDocument& document, const SceneTrack& track,
                                   const std::vector<PlannedEdge>& previous,
                                   const IdSet& touched_nodes, const IdSet& visible) {
  ListWalk walk;
  walk.takes.reserve(previous.size() + 4);
  const IdSet removed(track.removed_edges);
  std::size_t k = 0;
  for (std::size_t j = 0; j < document.edges.size(); ++j) {
    const SceneEdge& edge = document.edges[j];
    while (k < previous.size() && removed.contains(previous[k].edge.id))
      walk.dropped.push_back(previous[k++].edge.id);
    const bool had = k < previous.size() && previous[k].edge.id == edge.id;
    const bool touched = j >= track.planned_edges || touched_nodes.contains(edge.from.node_id) ||
                         touched_nodes.contains(edge.to.node_id);
    if (!touched) {
      if (had) walk.keep(k++);
      continue;
    }
    const bool in = visible.contains(edge.from.node_id) || visible.contains(edge.to.node_id);
    if (had) {
      if (!in) {
        walk.dropped.push_back(previous[k].edge.id);
      } else if (previous[k].edge == edge) {
        walk.keep(k);
      } else {
        walk.changed(j);
      }
      ++k;
    } else if (in) {
      walk.added(j);
    }
  }
  while (k < previous.size())
    walk.dropped.push_back(previous[k++].edge.id);
  if (walk.came_back([&](std::size_t j) { return std::string_view(document.edges[j].id); })) {
    return std::nullopt;
  }
  return walk;
}

// The records of the next plan: those taken from the previous plan moved out of it, the others
// made. When the walk kept every record in its place, the previous list is reused as it is.
template <class Planned, class Make>
std::vector<Planned> take_records(const ListWalk& walk, std::vector<Planned>& previous, Make make) {
  std::vector<Planned> next;
  if (walk.dropped.empty() && !walk.seen_new) {
    next = std::move(previous);
    for (std::size_t at : walk.set)
      next[at] = make(walk.takes[at].doc);
    return next;
  }
  next.reserve(walk.takes.size());
  for (const Take& take : walk.takes) {
    if (take.old != kNone) {
      next.push_back(std::move(previous[take.old]));
    } else {
      next.push_back(make(take.doc));
    }
  }
  return next;
}

NextRenderPlan plan_whole(const SceneDocument& document, SceneTrack& track,
                          const SceneRenderPlan& previous, const SceneCamera& camera,
                          const RenderViewport& viewport) {
  NextRenderPlan next;
  next.plan = build_scene_render_plan(document, camera, viewport);
  next.change = render_plan_change(previous, next.plan);
  scene_planned(track, document);
  return next;
}

}  // namespace

NextRenderPlan next_scene_render_plan(const SceneDocument& document, SceneTrack& track,
                                      SceneRenderPlan previous, const SceneCamera& camera,
                                      const RenderViewport& viewport) {
  if (!track.planned || track.node_marks.size() != document.nodes.size()) {
    return plan_whole(document, track, previous, camera, viewport);
  }
  const RenderFrame frame = render_frame(camera, viewport);
  auto nodes = walk_nodes(document, track, previous.nodes, frame);
  if (!nodes) return plan_whole(document, track, previous, camera, viewport);

  // The ids of the next plan's nodes and of the touched nodes, for the edges.
  IdSet touched_nodes;
  for (std::size_t i = 0; i < document.nodes.size(); ++i) {
    if (track.node_marks[i] != 0) touched_nodes.add(document.nodes[i].id);
  }
  IdSet visible;
  if (!touched_nodes.empty() || track.planned_edges < document.edges.size()) {
    for (const Take& take : nodes->takes) {
      visible.add(take.old != kNone ? previous.nodes[take.old].node.id
                                    : document.nodes[take.doc].id);
    }
  }
  auto edges = walk_edges(document, track, previous.edges, touched_nodes, visible);
  if (!edges) return plan_whole(document, track, previous, camera, viewport);

  NextRenderPlan next;
  next.plan = render_plan_head(document, camera, frame);
  SceneRenderPlan& plan = next.plan;
  plan.nodes = take_records<PlannedNode>(*nodes, previous.nodes, [&](std::size_t i) {
    const SceneNode& node = document.nodes[i];
    return PlannedNode{node, planned_position(node, frame), frame.lod};
  });
  plan.edges = take_records<PlannedEdge>(
      *edges, previous.edges, [&](std::size_t j) { return PlannedEdge{document.edges[j]}; });
  // The dropped records stay in `previous`: only taken ones were moved out.
  next.change = Value::object();
  next.change["members"] = render_plan_members(plan);
  next.change["nodes"] = walk_change(*nodes, plan.nodes);
  next.change["edges"] = walk_change(*edges, plan.edges);
  scene_planned(track, document);
  return next;
}

}  // namespace pelm::scene
