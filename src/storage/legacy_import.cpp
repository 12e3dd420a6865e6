/*
 * Brings old task entries, text files and canvas scene outputs into the global bucket list, adds
 * asset rows to the asset library, and counts what is stored. A migration reads the bucket list,
 * appends tasks and then files, passes all entries through the sync, which writes their text
 * records, and saves the list once if something changed. Both import steps share one set of ids,
 * which keeps a repeated run from adding the same entry twice. Most failures skip just the item or
 * list concerned, so the rest of the run goes on.
 */
#include "storage/legacy_import.hpp"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "assets/layout.hpp"
#include "base/files.hpp"
#include "base/utf8.hpp"
#include "diag/diagnostics.hpp"
#include "storage/summary.hpp"
#include "storage/text_records.hpp"
#include "store/assets.hpp"
#include "store/projects.hpp"
#include "store/workspace_state.hpp"

namespace pelm::storage {
namespace {

namespace fs = std::filesystem;
using json::Value;

// Largest text record or canvas scene file read; larger ones are passed over.
constexpr std::size_t kMaxScannedFileBytes = 64u << 20;

// The default texts below end up in stored entries and record files, so a change here does not
// reach data already written.
constexpr std::string_view kDefaultRecordTitle = "文本生成记录";
constexpr std::string_view kDefaultTaskTitle = "生成记录";
constexpr std::string_view kDefaultModel = "text-model";
constexpr std::string_view kDefaultEntryId = "text-item";
// Begins with the same " · " that title_base cuts at, so a title that already has the suffix does
// not get it twice.
constexpr std::string_view kTitleSuffix = " · 文本";

// A workspace-state list as read at the start of a run.
struct StoredList {
  Value items = Value::array();
  std::int64_t revision = -1;  // -1: the key is not stored yet
};

// Empty only when the read failed; a key not stored yet gives an empty list with revision -1.
// Callers must keep the two apart, or a failed read would be followed by saving a nearly empty
// list.
std::optional<StoredList> read_list(const store::WorkspaceStore& store, std::string_view key) {
  auto entry = store::get_workspace_state(store, key);
  if (!entry) return std::nullopt;
  StoredList list;
  if (*entry) {
    list.revision = (*entry)->revision;
    // A stored value that is no array reads as an empty list but keeps its revision.
    if ((*entry)->value.is_array()) list.items = std::move((*entry)->value);
  }
  return list;
}

// Passes the revision from the read, which is how the store can tell that the list has changed
// since.
void save_list(const store::WorkspaceStore& store, std::string_view key, const StoredList& list) {
  // A conflict means someone saved meanwhile; the next run redoes the work.
  if (auto saved = store::save_workspace_state(store, key, list.revision, list.items); !saved) {
    diag::report_ignored_failure("legacy import list", saved.error(),
                                 "the next start imports again");
  }
}

// A member of another type counts as absent, so oddly shaped old data falls back to the defaults
// instead of making get throw.
std::optional<std::string> text_member(const Value& object, std::string_view name) {
  const auto* value = json::find_member(object, name);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

std::string text_or(const Value& object, std::string_view name, std::string_view fallback) {
  auto text = text_member(object, name);
  return text ? std::move(*text) : std::string(fallback);
}

// Sets a member; true when that changed the object.
bool set_member(Value& object, std::string_view name, Value value) {
  const std::string key(name);
  const auto it = object.find(key);
  if (it != object.end() && *it == value) return false;
  object[key] = std::move(value);
  return true;
}

// Items without a string id leave no trace in the set. The std::less<> comparator lets it be
// searched without building a std::string.
std::set<std::string, std::less<>> ids_of(const Value& items) {
  std::set<std::string, std::less<>> ids;
  for (const auto& item : items) {
    if (auto id = text_member(item, "id")) ids.insert(std::move(*id));
  }
  return ids;
}

// The part of a title before its first " · ", trimmed.
std::string title_base(std::string_view title) {
  // Without a separator cut is npos and substr keeps the whole title; "Demo · x" gives "Demo".
  const auto cut = title.find(" · ");
  return std::string(utf8::trim(title.substr(0, cut)));
}

// "Demo" becomes "Demo · 文本"; an empty base gives the default title, without the suffix.
std::string record_title(std::string_view base) {
  return base.empty() ? std::string(kDefaultRecordTitle)
                      : std::string(base) + std::string(kTitleSuffix);
}

// Old kinds become bucket kinds: "script" turns into "text", "asset" into "image", a missing kind
// into "text", and others stay as they are.
std::string mapped_task_kind(const Value& task) {
  const auto kind = text_member(task, "kind");
  if (!kind) return "text";
  if (*kind == "script") return "text";
  if (*kind == "asset") return "image";
  return *kind;
}

// Step 3: old task entries not yet in the list.
bool import_tasks(const StorageParts& parts, Value& items, std::set<std::string, std::less<>>& ids,
                  std::int64_t now_ms) {
  // The old list is read but not written, so the test of the ids is what stops a second import.
  const auto tasks = read_list(parts.store, kLegacyTasksKey);
  if (!tasks) return false;
  bool changed = false;
  for (const auto& task : tasks->items) {
    auto id = text_member(task, "id");
    // A task without an id is passed over, as a later run could not recognise it. The set grows
    // with each import, so a repeated id inside the old list is caught too.
    if (!id || id->empty() || ids.contains(*id)) continue;
    const std::string kind = mapped_task_kind(task);
    std::string text;
    // A "text" member that is an empty string still wins; "outputText" is read only when "text" is
    // absent or no string.
    if (auto t = text_member(task, "text")) {
      text = std::move(*t);
    } else if (auto o = text_member(task, "outputText")) {
      text = std::move(*o);
    }
    Value entry = Value::object();
    entry["id"] = *id;
    // Both members get the mapped kind, so readers of either name see the same one.
    entry["kind"] = kind;
    entry["type"] = kind;
    entry["status"] = text_or(task, "status", "success");
    entry["title"] = text_or(task, "title", kDefaultTaskTitle);
    entry["model"] = text_or(task, "model", kDefaultModel);
    entry["prompt"] = text_or(task, "prompt", "");
    entry["text"] = text;
    entry["outputText"] = text;
    // The time of this run; a createdAt in the old task is not read.
    entry["createdAt"] = now_ms;
    items.push_back(std::move(entry));
    // The id is moved from last, after the entry has taken its copy.
    ids.insert(std::move(*id));
    changed = true;
  }
  return changed;
}

// Whether `path` itself is a regular file or a folder, not a link to one: a link could bring
// any file of the user into data the interface shows.
bool is_plain_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(fs::symlink_status(path, ec)) && !ec;
}
bool is_plain_folder(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(fs::symlink_status(path, ec)) && !ec;
}

// The regular files (not links) of a folder whose extension is exactly "txt", by name.
std::vector<fs::path> text_files_in(const fs::path& folder) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return out;
  // A failed step ends the loop, and the files found until then are still used.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (!is_plain_file(it->path())) continue;
    // The match is by case, so "a.TXT" is passed over; a file named just ".txt" has no extension
    // and does not match either.
    if (it->path().extension() == ".txt" && it->path().stem() != "") out.push_back(it->path());
  }
  // Directory order is unspecified. Sorting gives the same result on each run and decides which of
  // two files with the same id makes the entry: the first by name.
  std::sort(out.begin(), out.end());
  return out;
}

// Step 4: text record files, linked to their entries or imported as new ones.
bool import_text_files(const fs::path& text_folder, Value& items,
                       std::set<std::string, std::less<>>& ids, std::int64_t now_ms) {
  bool changed = false;
  for (const auto& path : text_files_in(text_folder)) {
    auto content = files::read_file(path, kMaxScannedFileBytes);
    // The content goes into JSON, whose text must be UTF-8, so a file with other bytes is passed
    // over.
    if (!content || !utf8::is_valid(*content)) continue;
    const auto record = parse_text_record_file(*content);
    const std::string stem = path.stem().string();
    const std::string name = path.filename().string();
    // The id inside the record wins over the file name: "b.txt" holding the id "a1" belongs to
    // entry "a1".
    const std::string id = record.record_id.value_or(stem);

    // For a known id the file only fills gaps in its entry: a path already there stays, and so
    // does a text of more than four bytes.
    if (ids.contains(id)) {
      const auto found = std::find_if(items.begin(), items.end(), [&](const Value& item) {
        return text_member(item, "id") == id;
      });
      if (found == items.end() || !found->is_object()) continue;
      // The reference stays valid because this branch adds nothing to the array.
      Value& entry = *found;
      if (json::find_member(entry, "textFilePath") == nullptr) {
        // The |= operator runs its right side even when changed is already true, so both members
        // are set.
        changed |= set_member(entry, "textFilePath", path.string());
        changed |= set_member(entry, "textFileName", name);
      }
      const auto* text = json::find_member(entry, "text");
      // The size is in bytes, not characters: "ok" (2) gives way to the file's output, while two
      // Chinese characters of three bytes each (6) are kept.
      const bool has_long_text =
          text != nullptr && text->is_string() && text->get_ref<const std::string&>().size() > 4;
      if (record.output && !has_long_text) {
        changed |= set_member(entry, "text", *record.output);
        changed |= set_member(entry, "outputText", *record.output);
      }
      continue;
    }

    // A record without output still gets a text, namely its prompt, and an empty one when it has
    // neither.
    const std::string text = record.output.value_or(record.prompt.value_or(""));
    Value entry = Value::object();
    entry["id"] = id;
    entry["kind"] = "text";
    entry["type"] = "text";
    entry["status"] = "success";
    // A file "a1.txt" without a title of its own becomes "a1 · 文本".
    entry["title"] = record.title.value_or(stem + std::string(kTitleSuffix));
    entry["model"] = record.model.value_or(std::string(kDefaultModel));
    entry["prompt"] = record.prompt.value_or("");
    entry["text"] = text;
    entry["outputText"] = text;
    entry["textFilePath"] = path.string();
    entry["textFileName"] = name;
    entry["createdAt"] = now_ms;
    items.push_back(std::move(entry));
    // A later file with the same id now takes the linking branch above instead of adding a second
    // entry.
    ids.insert(id);
    changed = true;
  }
  return changed;
}

// An unknown value is stored as null, so the member is present either way.
Value optional_number(const std::optional<std::int64_t>& value) {
  return value ? Value(*value) : Value(nullptr);
}

// Step 6: asset rows not yet in the asset library.
void import_asset_library(const StorageParts& parts, std::int64_t now_ms) {
  // If either the library or the rows cannot be read, the stored library is left as it is.
  auto library = read_list(parts.store, kAssetLibraryKey);
  if (!library) return;
  auto rows = store::list_assets(parts.store);
  if (!rows) return;
  auto ids = ids_of(library->items);
  bool appended = false;
  for (const auto& asset : *rows) {
    if (ids.contains(asset.id)) continue;
    Value entry = Value::object();
    entry["id"] = asset.id;
    entry["name"] = asset.name;
    entry["kind"] = asset.kind;
    entry["type"] = asset.kind;
    entry["hash"] = asset.hash;
    entry["mime"] = asset.mime;
    entry["size"] = asset.size;
    entry["data"] = Value{{"relativePath", asset.relative_path},
                          {"width", optional_number(asset.width)},
                          {"height", optional_number(asset.height)},
                          {"durationMs", optional_number(asset.duration_ms)}};
    entry["createdAt"] = now_ms;
    library->items.push_back(std::move(entry));
    ids.insert(asset.id);
    appended = true;
  }
  // Saved only when a row was added, so a run with nothing new does not write to the store.
  if (appended) save_list(parts.store, kAssetLibraryKey, *library);
}

// One text output found on a node of a project's canvas scene.
struct SceneOutput {
  // Empty when the scene names no project; replacement_output then never picks this output.
  std::string project_id;
  std::string output;
};

// The folders (not links) below "projects", by name.
std::vector<fs::path> project_folders(const fs::path& projects_root) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(projects_root, ec);
  if (ec) return out;
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (is_plain_folder(it->path())) out.push_back(it->path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Reads every project's canvas scene, remembers its text outputs in scan order and writes a
// text record for each node that has an id.
std::vector<SceneOutput> scan_project_outputs(const StorageParts& parts) {
  std::vector<SceneOutput> outputs;
  // Also gives the storage root, below which the project folders lie; without it there is nothing
  // to scan.
  auto root = assets::ensure_storage_layout(parts.importer);
  if (!root) return outputs;
  for (const auto& folder : project_folders(*root / "projects")) {
    const fs::path scene_file = folder / "canvas_scene.json";
    if (!is_plain_file(scene_file)) continue;
    auto content = files::read_file(scene_file, kMaxScannedFileBytes);
    if (!content) continue;
    // A scene that does not parse, or is no object, drops just this project from the scan.
    auto scene = json::parse(*content);
    if (!scene || !scene->is_object()) continue;
    // The project is the one the scene names, not the name of its folder, because entries are
    // matched by their "projectId".
    const std::string project_id = text_or(*scene, "projectId", "");
    const std::string base = title_base(text_or(*scene, "title", ""));
    const auto* nodes = json::find_member(*scene, "nodes");
    if (nodes == nullptr || !nodes->is_array()) continue;
    for (const auto& node : *nodes) {
      const auto* data = json::find_member(node, "data");
      if (data == nullptr || !data->is_object()) continue;
      const auto output = text_member(*data, "outputText");
      // Blank outputs are left out, so a replacement text taken from this list is never blank.
      if (!output || utf8::is_blank(*output)) continue;
      SceneOutput found{project_id, std::string(utf8::trim(*output))};
      const auto node_id = text_member(node, "id");
      // The node's id is both the record's id and its file name, so a node without one gets no
      // file, though its output is still remembered.
      if (node_id && !node_id->empty()) {
        const TextRecordRequest record{.id = *node_id,
                                       .file_name = *node_id,
                                       .title = record_title(base),
                                       .model = text_member(*data, "modelId"),
                                       .prompt = text_or(*data, "prompt", ""),
                                       .content = found.output};
        if (auto written = write_bucket_text_record(parts.importer, *parts.store.clock(), record);
            !written) {
          diag::report_ignored_failure("legacy text record", written.error(),
                                       "the output is still imported into the list");
        }
      }
      // Moved only here, after the record above has copied the output.
      outputs.push_back(std::move(found));
    }
  }
  return outputs;
}

// "type" counts only when "kind" is absent or no string: kind "image" with type "text" is no text
// entry. Case does not matter.
bool is_text_entry(const Value& entry) {
  auto kind = text_member(entry, "kind");
  if (!kind) kind = text_member(entry, "type");
  if (!kind) return false;
  const std::string lowered = utf8::to_lower(*kind);
  return lowered == "text" || lowered == "script";
}

// The generated text of the entry: its text, else its outputText, else its response.
std::string entry_text(const Value& entry) {
  for (const auto name : {"text", "outputText", "response"}) {
    if (const auto* value = json::find_member(entry, name)) {
      // A member that is present but yields no text does not end the search; the next name is
      // tried.
      if (auto text = extract_output_text(*value)) return std::move(*text);
    }
  }
  return {};
}

// A replacement for an entry's missing text: the first output found in the entry's own
// project. Entries without a project, and projects without outputs, get none: the text of one
// project never fills an entry of another.
std::optional<std::string> replacement_output(const std::vector<SceneOutput>& outputs,
                                              std::string_view project_id) {
  if (project_id.empty()) return std::nullopt;
  for (const auto& output : outputs) {
    if (output.project_id == project_id) return output.output;
  }
  return std::nullopt;
}

// Settles the entry's prompt and text, writes them to its text record, and then puts the record's
// path and the text back into the entry. The result tells whether the entry needs saving; writing
// the file alone does not count.
bool sync_entry(const StorageParts& parts, const std::vector<SceneOutput>& outputs, Value& entry) {
  bool changed = false;
  const std::string id = text_or(entry, "id", kDefaultEntryId);
  const std::string title = text_or(entry, "title", kDefaultRecordTitle);
  const auto model = text_member(entry, "model");
  const std::string project = text_or(entry, "projectId", "");
  const auto stored_prompt = text_member(entry, "prompt");
  const std::string prompt = extract_prompt_text(stored_prompt.value_or(""));
  // An empty result never wipes a stored prompt.
  if (!prompt.empty() && prompt != stored_prompt) changed |= set_member(entry, "prompt", prompt);

  std::string text = entry_text(entry);
  // A text starting with a brace is taken for a JSON payload, and the words are drawn out of it
  // where that gives something else.
  if (utf8::trim_start(text).starts_with('{')) {
    if (auto extracted = extract_prompt_text(text); extracted != text) text = std::move(extracted);
  }
  // A text that only repeats the prompt is no generated output: prompt "a cat" with text "a cat"
  // is replaced by the project's first output, or left empty. Both the extracted and the stored
  // prompt are compared, as the text may repeat either.
  if (text.empty() || text == prompt || (stored_prompt && text == *stored_prompt)) {
    text = replacement_output(outputs, project).value_or("");
  }
  // The prompt stands in for a missing text in the file only. The variable text stays empty, so
  // set_text below does not store the prompt as if it were output.
  const std::string content = text.empty() ? prompt : text;
  if (content.empty()) return changed;

  auto written = write_bucket_text_record(parts.importer, *parts.store.clock(),
                                          TextRecordRequest{.id = id,
                                                            .file_name = id,
                                                            .title = title,
                                                            .model = model,
                                                            .prompt = prompt,
                                                            .content = content});
  // The path is stored only after a successful write, so the entry is not pointed at a record that
  // was not made.
  if (!written) return changed;
  const std::string path = written->path.string();
  if (text_member(entry, "textFilePath") != path) {
    changed |= set_member(entry, "textFilePath", path);
    changed |= set_member(entry, "textFileName", written->file_name);
  }
  // The text decides: an outputText that differs from an up-to-date text is left as it is.
  const auto set_text = [&text](Value& object) {
    // An empty text must not erase what the object holds.
    if (text.empty() || text_member(object, "text") == text) return false;
    object["text"] = text;
    object["outputText"] = text;
    return true;
  };
  changed |= set_text(entry);
  // The contains test comes first because operator[] would add a missing "response" to the entry.
  if (auto* response = entry.contains("response") ? &entry["response"] : nullptr;
      response != nullptr && response->is_object()) {
    changed |= set_text(*response);
    set_member(*response, "textFilePath", path);
    set_member(*response, "textFileName", written->file_name);
  }
  return changed;
}

}  // namespace

// Takes the list by value and hands it back with a flag; saving is left to the caller. The scan
// runs before the array test, so the scenes' records are written even when the value is no list.
SyncedBucket sync_text_bucket_records(const StorageParts& parts, Value value) {
  const auto outputs = scan_project_outputs(parts);
  SyncedBucket synced{std::move(value), false};
  if (!synced.value.is_array()) return synced;
  for (auto& entry : synced.value) {
    if (!entry.is_object() || !is_text_entry(entry)) continue;
    synced.changed |= sync_entry(parts, outputs, entry);
  }
  return synced;
}

void migrate_legacy_frontend_storage(const StorageParts& parts) {
  // Without the storage root there is no text folder to read, so the run ends before any list is
  // touched.
  auto root = assets::ensure_storage_layout(parts.importer);
  if (!root) return;
  const std::int64_t now_ms = time::unix_millis(parts.store.clock()->now());

  if (auto bucket = read_list(parts.store, kGlobalBucketKey)) {
    // Taken before the imports, so entries already in the list are neither added again nor
    // replaced.
    auto ids = ids_of(bucket->items);
    // Tasks come before files: a file with a task's id is then linked to the entry just made
    // instead of becoming an entry itself.
    bool changed = import_tasks(parts, bucket->items, ids, now_ms);
    changed |= import_text_files(*root / "bucket" / "text", bucket->items, ids, now_ms);
    // The items are moved out here and must be put back before the save, or the stored list would
    // lose them.
    auto synced = sync_text_bucket_records(parts, std::move(bucket->items));
    bucket->items = std::move(synced.value);
    if (changed || synced.changed) save_list(parts.store, kGlobalBucketKey, *bucket);
  }
  // Outside the block above, so the assets are imported even when the bucket list could not be
  // read.
  import_asset_library(parts, now_ms);
}

// A source that cannot be read adds nothing to its count, and the other counts still go on.
StartupInventory count_startup_inventory(const StorageParts& parts) {
  StartupInventory inventory;
  if (auto projects = store::list_project_summaries(parts.store)) {
    inventory.projects = projects->size();
  }
  std::uint64_t library = 0;
  if (auto list = read_list(parts.store, kAssetLibraryKey)) library = list->items.size();
  std::uint64_t rows = 0;
  if (auto assets = store::list_assets(parts.store)) rows = assets->size();
  // The larger of the two, not the sum, because the import copies rows into the library: 3 entries
  // and 5 rows give 5.
  inventory.asset_library_entries = std::max(library, rows);
  if (auto list = read_list(parts.store, kGlobalBucketKey)) {
    inventory.global_bucket_entries = list->items.size();
  }
  if (auto root = assets::ensure_storage_layout(parts.importer)) {
    for (const auto kind : kBucketKinds) {
      // Counts files on disk, unlike the entry count above, which comes from the stored list.
      inventory.bucket_files += measure_folder(*root / "bucket" / kind).files;
    }
  }
  return inventory;
}

}  // namespace pelm::storage
