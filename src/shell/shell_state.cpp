/*
 * Keeps the desktop host's shared state and moves the recent-project list between memory and its
 * JSON file. The constructor loads the list once; after that memory leads, and recording or
 * syncing changes the list first and then writes all of it out, under one lock. Canvas contexts,
 * pending actions and tray actions stay in memory, each behind its own lock. Readers get copies,
 * so nothing they hold depends on a lock after the call returns.
 */
#include "shell/shell_state.hpp"

#include <algorithm>
#include <cerrno>
#include <utility>

#include "base/files.hpp"
#include "base/utf8.hpp"
#include "shell/kept_scenes.hpp"
#include "store/projects.hpp"

namespace pelm::shell {
namespace {

using ModeTexts = json::EnumTexts<RecentProjectMode>;

// Far above ten entries of any sensible size; a larger file is not ours.
constexpr std::size_t kMaxRecentFileBytes = 4 * 1024 * 1024;

}  // namespace

// A value outside the table gives an empty view.
std::string_view to_text(RecentProjectMode mode) {
  for (const auto& [value, text] : ModeTexts::kTexts) {
    if (value == mode) return text;
  }
  return {};
}

// The match is exact, case included: "canvas" is found, "Canvas" is not.
std::optional<RecentProjectMode> recent_project_mode_from_text(std::string_view text) {
  for (const auto& [value, mode_text] : ModeTexts::kTexts) {
    if (mode_text == text) return value;
  }
  return std::nullopt;
}

std::string recent_projects_document(std::span<const RecentProjectEntry> entries) {
  RecentProjectDocument document;
  document.entries.assign(entries.begin(), entries.end());
  return json::write_pretty(json::encode_ordered(document));
}

// Invalid bytes are replaced first, so that trimming and cutting work on whole code points.
// Trimming comes before the cut, so leading spaces do not use up the 80 characters.
std::string normalize_project_title(std::string_view title) {
  const std::string valid = utf8::decode_lossy(title);
  const std::string_view trimmed = utf8::trim(valid);
  if (trimmed.empty()) return std::string(store::kUntitledProjectName);
  return std::string(utf8::cut_code_points(trimmed, kMaxProjectTitleChars));
}

// Titles leave here already normalised, so `sync_recent_projects` can assign them as they are.
// With {"p2", "A"} followed by {" p2 ", " B "}, the map holds one entry, p2 to "B".
std::map<std::string, std::string, std::less<>> project_titles_by_id(
    std::span<const RecentProjectIdentity> identities) {
  std::map<std::string, std::string, std::less<>> titles;
  for (const RecentProjectIdentity& identity : identities) {
    const std::string_view id = utf8::trim(identity.project_id);
    if (id.empty()) continue;
    titles.insert_or_assign(std::string(id), normalize_project_title(identity.title));
  }
  return titles;
}

// Decoding is all or nothing: one entry that does not decode empties the whole list. A blank id is
// milder and costs only its own entry.
std::vector<RecentProjectEntry> load_recent_projects(const std::filesystem::path& path) {
  const Result<std::string> text = files::read_file(path, kMaxRecentFileBytes);
  if (!text || !utf8::is_valid(*text)) return {};
  Result<RecentProjectDocument> document = json::decode_text<RecentProjectDocument>(*text);
  if (!document) return {};
  std::vector<RecentProjectEntry> entries;
  for (RecentProjectEntry& entry : document->entries) {
    // Skipped before the count, so blank entries take none of the ten places.
    if (utf8::is_blank(entry.project_id)) continue;
    entries.push_back(std::move(entry));
    if (entries.size() == kMaxRecentProjects) break;
  }
  return entries;
}

Result<void> persist_recent_projects(const std::filesystem::path& path,
                                     std::span<const RecentProjectEntry> entries) {
  // A bare file name has no parent path, and then there is no folder to create.
  if (path.has_parent_path()) {
    const std::filesystem::path folder = path.parent_path();
    std::error_code error;
    files::create_folders(folder, error);
    if (error) return fail(system_error(kRecentProjectDirectoryCreateFailed, folder, error));
  }
  // Written whole under a temporary name and renamed over the file: a torn write would
  // otherwise leave a file that loads as an empty list.
  auto written = files::write_file_atomic(path, recent_projects_document(entries));
  if (!written) {
    // The writer's own cause is the operating system's text.
    const Error& reason = written.error().cause() ? *written.error().cause() : written.error();
    return fail(
        Error(Error::with_detail(kRecentProjectPersistFailed, path.string()).message(), reason));
  }
  return {};
}

// Members initialise in the order the class declares them, so `recent_file_` is set before
// `recent_` loads from it; the parameter has been moved from by then. A null clock is replaced by
// the system clock.
DesktopNativeServiceState::DesktopNativeServiceState(
    std::shared_ptr<const service::DesktopServiceHandle> handle, std::filesystem::path recent_file,
    std::shared_ptr<const time::Clock> clock, HostWords words)
    : recent_file_(std::move(recent_file)),
      clock_(clock ? std::move(clock) : time::system_clock()),
      words_(words),
      recent_(load_recent_projects(recent_file_)),
      handle_(std::move(handle)),
      kept_scenes_(std::make_unique<KeptScenes>()) {}

// Defined here because the header only forward-declares `KeptScenes`, and `unique_ptr` needs the
// complete type to delete it.
DesktopNativeServiceState::~DesktopNativeServiceState() = default;

std::vector<RecentProjectEntry> DesktopNativeServiceState::snapshot_recent_projects() const {
  const std::lock_guard lock(recent_mutex_);
  return recent_;
}

std::vector<std::string> DesktopNativeServiceState::recent_projects_by_mode(
    RecentProjectMode mode) const {
  const std::lock_guard lock(recent_mutex_);
  std::vector<std::string> ids;
  for (const RecentProjectEntry& entry : recent_) {
    if (entry.mode == mode) ids.push_back(entry.project_id);
  }
  return ids;
}

// The caller holds `recent_mutex_` through the write, so two changes reach the file in the order
// they were made in memory. On failure it returns the error and does not roll `recent_` back.
Result<std::vector<RecentProjectEntry>> DesktopNativeServiceState::persist_locked() {
  if (auto written = persist_recent_projects(recent_file_, recent_); !written) {
    return fail_from(written);
  }
  return recent_;
}

Result<std::vector<RecentProjectEntry>> DesktopNativeServiceState::record_recent_project(
    std::string_view project_id, std::string_view title, RecentProjectMode mode) {
  const std::string id(utf8::trim(project_id));
  // Refused before the lock is taken, leaving list and file as they were.
  if (id.empty()) return fail(std::string(kRecentProjectIdRequired));
  RecentProjectEntry entry{id, normalize_project_title(title), mode,
                           time::unix_millis(clock_->now())};

  const std::lock_guard lock(recent_mutex_);
  // Removing the old entry first keeps a pair of id and mode from appearing twice. The same id
  // under the other mode stays. With ten other entries present, the insert makes eleven and the
  // resize drops the last.
  std::erase_if(recent_, [&](const RecentProjectEntry& old) {
    return old.project_id == id && old.mode == mode;
  });
  recent_.insert(recent_.begin(), std::move(entry));
  if (recent_.size() > kMaxRecentProjects) recent_.resize(kMaxRecentProjects);
  return persist_locked();
}

Result<std::vector<RecentProjectEntry>> DesktopNativeServiceState::sync_recent_projects(
    std::span<const RecentProjectIdentity> identities) {
  const auto titles = project_titles_by_id(identities);

  const std::lock_guard lock(recent_mutex_);
  // Must run before the retitling loop, which dereferences `find` without a check. No identities
  // at all means every entry goes.
  std::erase_if(
      recent_, [&](const RecentProjectEntry& entry) { return !titles.contains(entry.project_id); });
  // Only titles change; order and `opened_at` stay.
  for (RecentProjectEntry& entry : recent_)
    entry.title = titles.find(entry.project_id)->second;
  return persist_locked();
}

void DesktopNativeServiceState::store_canvas_context(const std::string& label,
                                                     CanvasWindowContext context) {
  const std::lock_guard lock(canvas_mutex_);
  canvas_contexts_.insert_or_assign(label, std::move(context));
}

std::optional<CanvasWindowContext> DesktopNativeServiceState::canvas_context(
    std::string_view label) const {
  const std::lock_guard lock(canvas_mutex_);
  const auto it = canvas_contexts_.find(label);
  if (it == canvas_contexts_.end()) return std::nullopt;
  return it->second;
}

bool DesktopNativeServiceState::queue_app_actions(std::vector<DesktopAppAction> actions) {
  const std::lock_guard lock(actions_mutex_);
  const std::size_t before = pending_actions_.size();
  for (DesktopAppAction& action : actions)
    pending_actions_.push_back(std::move(action));
  // False when `actions` was empty, since nothing was added.
  return pending_actions_.size() != before;
}

std::vector<DesktopAppAction> DesktopNativeServiceState::drain_app_actions() {
  const std::lock_guard lock(actions_mutex_);
  // Taking and emptying happen under one lock, so an action queued meanwhile lands either in this
  // batch or in the next, not in both.
  return std::exchange(pending_actions_, {});
}

void DesktopNativeServiceState::store_tray_recent_actions(
    std::map<std::string, DesktopAppAction> actions) {
  // Held across clearing and refilling, so a lookup cannot see a half-filled map. Ids from the
  // previous set stop resolving.
  const std::lock_guard lock(tray_mutex_);
  tray_actions_.clear();
  // Copied entry by entry because the two maps differ in comparator type and cannot be assigned to
  // each other. The key is const inside a map, so only the action can be moved.
  for (auto& [id, action] : actions)
    tray_actions_.emplace(id, std::move(action));
}

std::optional<DesktopAppAction> DesktopNativeServiceState::tray_recent_action(
    std::string_view item_id) const {
  const std::lock_guard lock(tray_mutex_);
  const auto it = tray_actions_.find(item_id);
  if (it == tray_actions_.end()) return std::nullopt;
  return it->second;
}

std::shared_ptr<DesktopNativeServiceState> new_native_service_state(
    std::shared_ptr<const service::DesktopServiceHandle> handle, std::filesystem::path recent_file,
    HostWords words) {
  return std::make_shared<DesktopNativeServiceState>(std::move(handle), std::move(recent_file),
                                                     time::system_clock(), words);
}

}  // namespace pelm::shell
