#include "store/scene_snapshot.hpp"

#include <cstdint>
#include <limits>
#include <string>
#include <utility>

#include "store/workspace_store.hpp"

namespace pelm::store {
namespace {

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

std::string_view updated_at_of(const json::Value& scene) {
  if (!scene.is_object()) return {};
  const auto it = scene.find("updatedAt");
  if (it == scene.end() || !it->is_string()) return {};
  return it->get_ref<const std::string&>();
}

}  // namespace

bool is_newer_scene_snapshot(const json::Value* current, const json::Value& incoming) {
  if (current == nullptr) return true;
  const std::int64_t current_revision = revision_of(*current);
  const std::int64_t incoming_revision = revision_of(incoming);
  if (current_revision != incoming_revision && (current_revision >= 0 || incoming_revision >= 0)) {
    return incoming_revision > current_revision;
  }
  const std::string_view current_time = updated_at_of(*current);
  const std::string_view incoming_time = updated_at_of(incoming);
  if (current_time.empty()) return !incoming_time.empty() || incoming_revision > current_revision;
  if (incoming_time.empty()) return false;
  // string_view compares bytes as unsigned char, a prefix being the smaller.
  return incoming_time >= current_time;
}

Result<void> overlay_scene_snapshot(sqlite::Statement& select_snapshot,
                                    records::ProjectRecord& project) {
  select_snapshot.reset();
  if (auto bound = sqlite::bind(select_snapshot, project.id); !bound) return bound;
  auto has_row = select_snapshot.step();
  if (!has_row) return fail_from(has_row);
  if (!*has_row) return {};
  auto text = select_snapshot.raw_text(1);
  if (!text) return fail_from(text);
  auto snapshot = deserialize_repository_json(*text);
  select_snapshot.reset();
  if (!snapshot) return fail_from(snapshot);

  json::Value& document = project.document;
  const json::Value* current = nullptr;
  if (document.is_object()) {
    const auto it = document.find("canvasScene");
    if (it != document.end()) current = &*it;
  }
  if (!is_newer_scene_snapshot(current, *snapshot)) return {};
  if (!document.is_object()) return fail(std::string(kProjectDocumentInvalid));
  document["canvasScene"] = std::move(*snapshot);
  return {};
}

}  // namespace pelm::store
