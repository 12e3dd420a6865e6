/*
 * Decides which of two scenes is newer and lays a stored snapshot over a project's "canvasScene"
 * when the snapshot wins. overlay_scene_snapshot does this on parsed JSON, while
 * overlay_scene_snapshot_text splices the document's text and leaves the bytes around the scene as
 * they were. Both settle the choice through is_newer_scene_snapshot; the text form hands it small
 * objects with just the two members it compares. The select statement belongs to the caller and is
 * reset and bound again for each lookup.
 */
#include "store/scene_snapshot.hpp"

#include <cstdint>
#include <limits>
#include <string>
#include <utility>

#include "json/json.hpp"
#include "json/text_reader.hpp"
#include "store/workspace_store.hpp"

namespace pelm::store {
namespace {

// Gives -1 for a revision that is absent, not an integer (2.0 included) or above the int64 range.
// A negative integer comes back as it is, and is_newer_scene_snapshot treats anything below 0 as
// no revision.
std::int64_t revision_of(const json::Value& scene) {
  if (!scene.is_object()) return -1;
  const auto it = scene.find("revision");
  if (it == scene.end()) return -1;
  if (it->is_number_integer() && !it->is_number_unsigned()) return it->get<std::int64_t>();
  if (it->is_number_unsigned()) {
    const auto value = it->get<std::uint64_t>();
    if (value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return static_cast<std::int64_t>(value);
    }
  }
  return -1;
}

// Absent, not text and empty all give an empty view. Otherwise the view leads into `scene`, which
// must outlive it.
std::string_view updated_at_of(const json::Value& scene) {
  if (!scene.is_object()) return {};
  const auto it = scene.find("updatedAt");
  if (it == scene.end() || !it->is_string()) return {};
  return it->get_ref<const std::string&>();
}

// The members that tell which scene is newer ("revision", "updatedAt"), read from the value
// ahead of `reader` into an object, the value's other members checked and skipped. A value
// that is not an object gives an empty object: is_newer_scene_snapshot finds neither member
// in either.
bool read_scene_marks(json::TextReader& reader, json::Value& marks) {
  // Starting afresh keeps the marks of an earlier "canvasScene" from mixing with those of a later
  // one.
  marks = json::Value::object();
  if (reader.peek() != json::TextReader::Next::Object) return reader.skip_value();
  if (!reader.enter_object()) return false;
  std::string key;
  while (reader.next_member(key)) {
    if (key == "revision" || key == "updatedAt") {
      if (!reader.read_value(marks[key])) return false;
    } else if (!reader.skip_value()) {
      return false;
    }
  }
  return reader.ok();
}

}  // namespace

bool is_newer_scene_snapshot(const json::Value* current, const json::Value& incoming) {
  if (current == nullptr) return true;
  const std::int64_t current_revision = revision_of(*current);
  const std::int64_t incoming_revision = revision_of(incoming);
  // Differing revisions decide alone once either is 0 or more: 5 beats 3 whatever the times, and 0
  // beats a missing revision. The times below settle equal revisions and pairs of negative ones.
  if (current_revision != incoming_revision && (current_revision >= 0 || incoming_revision >= 0)) {
    return incoming_revision > current_revision;
  }
  const std::string_view current_time = updated_at_of(*current);
  const std::string_view incoming_time = updated_at_of(incoming);
  // When neither scene has a time, equal revisions keep the current scene; the comparison can only
  // be true here for two different negative revisions.
  if (current_time.empty()) return !incoming_time.empty() || incoming_revision > current_revision;
  if (incoming_time.empty()) return false;
  // string_view compares bytes as unsigned char, a prefix being the smaller.
  return incoming_time >= current_time;
}

// An empty optional means that the project has no snapshot. The statement must select the scene
// text as its second column, and the view must be used before the statement is reset or stepped
// again.
Result<std::optional<std::string_view>> stored_scene_snapshot_text(
    sqlite::Statement& select_snapshot, std::string_view project_id) {
  select_snapshot.reset();
  if (auto bound = sqlite::bind(select_snapshot, project_id); !bound) return fail_from(bound);
  auto has_row = select_snapshot.step();
  if (!has_row) return fail_from(has_row);
  if (!*has_row) return std::optional<std::string_view>();
  auto text = select_snapshot.raw_text(1);
  if (!text) return fail_from(text);
  return std::optional<std::string_view>(*text);
}

Result<void> overlay_scene_snapshot(sqlite::Statement& select_snapshot,
                                    records::ProjectRecord& project) {
  auto text = stored_scene_snapshot_text(select_snapshot, project.id);
  if (!text) return fail_from(text);
  if (!*text) return {};
  auto snapshot = deserialize_repository_json(**text);
  // Reset only after parsing, because the text view ends with the statement's row.
  select_snapshot.reset();
  if (!snapshot) return fail_from(snapshot);

  json::Value& document = project.document;
  const json::Value* current = nullptr;
  if (document.is_object()) {
    const auto it = document.find("canvasScene");
    if (it != document.end()) current = &*it;
  }
  // A document that is not an object leaves `current` null, so the snapshot counts as newer and
  // the next line turns the call into a failure. Without a stored snapshot such a document passes
  // untouched.
  if (!is_newer_scene_snapshot(current, *snapshot)) return {};
  if (!document.is_object()) return fail(std::string(kProjectDocumentInvalid));
  document["canvasScene"] = std::move(*snapshot);
  return {};
}

// Gives nullopt when the document is not a well-formed object or the snapshot does not parse. A
// null `snapshot` leaves the text unchanged. In the result, `scene` is the byte range of the
// "canvasScene" value, end excluded, and is unset when there is none.
std::optional<DocumentText> overlay_scene_snapshot_text(std::string document,
                                                        const std::string* snapshot) {
  json::TextReader reader(document);
  if (reader.peek() != json::TextReader::Next::Object) return std::nullopt;
  const std::size_t open = reader.offset();
  if (!reader.enter_object()) return std::nullopt;
  DocumentText out;
  json::Value current;
  bool empty = true;
  std::string key;
  // As the parsed value keeps the last of two members of one name, the last "canvasScene" is
  // the one read and replaced.
  while (reader.next_member(key)) {
    empty = false;
    if (key == "canvasScene") {
      // Peeking moves to the value's first byte, so the range leaves out any space after the
      // colon.
      reader.peek();
      const std::size_t begin = reader.offset();
      if (!read_scene_marks(reader, current)) return std::nullopt;
      out.scene = std::pair(begin, reader.offset());
    } else if (!reader.skip_value()) {
      return std::nullopt;
    }
  }
  if (!reader.ok() || !reader.finish()) return std::nullopt;
  // The document is edited only after it has been read to its end, as the offsets refer to the
  // unedited text.
  if (snapshot != nullptr) {
    json::TextReader snapshot_reader(*snapshot);
    json::Value incoming;
    if (!read_scene_marks(snapshot_reader, incoming) || !snapshot_reader.finish()) {
      return std::nullopt;
    }
    if (is_newer_scene_snapshot(out.scene ? &current : nullptr, incoming)) {
      if (out.scene) {
        // In {"canvasScene":{}} the value spans bytes 15 to 17; putting the 7 bytes of {"v":1}
        // there makes the range 15 to 22.
        const auto [begin, end] = *out.scene;
        document.replace(begin, end - begin, *snapshot);
        out.scene = std::pair(begin, begin + snapshot->size());
      } else {
        // The new member goes right behind the opening brace. Its name, quotes and colon take 14
        // bytes, so with the brace at 0 the value begins at 15.
        std::string member = "\"canvasScene\":";
        const std::size_t begin = open + 1 + member.size();
        member += *snapshot;
        // The comma is needed only ahead of other members: {} gains none, while {"a":1} gets one
        // before "a".
        if (!empty) member += ',';
        document.insert(open + 1, member);
        out.scene = std::pair(begin, begin + snapshot->size());
      }
    }
  }
  out.text = std::move(document);
  return out;
}

}  // namespace pelm::store
