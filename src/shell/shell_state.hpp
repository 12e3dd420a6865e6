#pragma once
// The desktop host's one shared state, built once by the setup hook and kept for the life of
// the process, and the recent-project list it owns (kept across runs in recent-projects.json).
//
// Thread safety: DesktopNativeServiceState may be shared between threads. Each member has a
// lock of its own; no member function holds two of them at once.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.hpp"
#include "base/thread_annotations.hpp"
#include "base/time.hpp"
#include "json/decode.hpp"
#include "json/json.hpp"
#include "service/handle.hpp"
#include "shell/app_actions.hpp"
#include "shell/host_words.hpp"
#include "shell/update_state.hpp"

namespace pelm::shell {

class KeptScenes;

inline constexpr std::string_view kRecentProjectIdRequired = "recent_project_id_required";
inline constexpr std::string_view kRecentProjectDirectoryCreateFailed =
    "recent_project_directory_create_failed";  // :<folder>
inline constexpr std::string_view kRecentProjectPersistFailed =
    "recent_project_persist_failed";  // :<file>

inline constexpr std::size_t kMaxRecentProjects = 10;
inline constexpr std::size_t kMaxProjectTitleChars = 80;

enum class RecentProjectMode { Workbench, Canvas };

}  // namespace pelm::shell

namespace pelm::json {
template <>
struct EnumTexts<shell::RecentProjectMode> {
  using Mode = shell::RecentProjectMode;
  static constexpr std::array<std::pair<Mode, std::string_view>, 2> kTexts{{
      {Mode::Workbench, "workbench"},
      {Mode::Canvas, "canvas"},
  }};
};
}  // namespace pelm::json

namespace pelm::shell {

// "workbench" / "canvas".
std::string_view to_text(RecentProjectMode mode);
std::optional<RecentProjectMode> recent_project_mode_from_text(std::string_view text);

struct RecentProjectEntry {
  std::string project_id;
  std::string title;
  RecentProjectMode mode = RecentProjectMode::Workbench;
  std::int64_t opened_at = 0;  // milliseconds since the Unix epoch

  friend bool operator==(const RecentProjectEntry&, const RecentProjectEntry&) = default;

  static constexpr std::string_view kJsonName = "RecentProjectEntry";
  static constexpr auto json_fields() {
    return std::tuple{json::field("projectId", &RecentProjectEntry::project_id),
                      json::field("title", &RecentProjectEntry::title),
                      json::field("mode", &RecentProjectEntry::mode),
                      json::field("openedAt", &RecentProjectEntry::opened_at)};
  }
};

// One project that the web UI still knows: its id and current title.
struct RecentProjectIdentity {
  std::string project_id;
  std::string title;

  friend bool operator==(const RecentProjectIdentity&, const RecentProjectIdentity&) = default;

  static constexpr std::string_view kJsonName = "RecentProjectIdentity";
  static constexpr auto json_fields() {
    return std::tuple{json::field("projectId", &RecentProjectIdentity::project_id),
                      json::field("title", &RecentProjectIdentity::title)};
  }
};

// The content of recent-projects.json.
struct RecentProjectDocument {
  std::vector<RecentProjectEntry> entries;

  static constexpr std::string_view kJsonName = "RecentProjectDocument";
  static constexpr auto json_fields() {
    return std::tuple{json::field("entries", &RecentProjectDocument::entries, json::Read::Default)};
  }
};

// The records read strictly with json::decode / json::decode_text (unknown keys ignored, a
// key given twice refused, every member required, an array of the members accepted) and are
// written with json::encode_ordered (members in declared order).
// The file's text: {"entries": [...]} indented by two spaces, no final newline.
std::string recent_projects_document(std::span<const RecentProjectEntry> entries);

// Trimmed; "未命名项目" when blank; else at most 80 characters.
std::string normalize_project_title(std::string_view title);
// Trimmed id to normalised title; blank ids skipped; a later id replaces an earlier one.
std::map<std::string, std::string, std::less<>> project_titles_by_id(
    std::span<const RecentProjectIdentity> identities);

// The list kept in `path`: empty when the file is missing, unreadable or invalid; entries with
// a blank id dropped; the first 10 kept in file order.
std::vector<RecentProjectEntry> load_recent_projects(const std::filesystem::path& path);
// Writes the list to `path` (atomically), creating its folder first.
Result<void> persist_recent_projects(const std::filesystem::path& path,
                                     std::span<const RecentProjectEntry> entries);

// What a project-canvas window shows: the id of its project and the project as the web UI
// sent it. Its JSON form is {"projectId", "project"} in that order (canvas_windows.hpp).
struct CanvasWindowContext {
  std::string project_id;
  json::OrderedValue project;  // as the page sent it

  friend bool operator==(const CanvasWindowContext&, const CanvasWindowContext&) = default;
};

class DesktopNativeServiceState {
 public:
  // The recent list is loaded from `recent_file`. `clock` stamps recordings. `words` are the
  // host's own words, in the language of the person's locale.
  DesktopNativeServiceState(std::shared_ptr<const service::DesktopServiceHandle> handle,
                            std::filesystem::path recent_file,
                            std::shared_ptr<const time::Clock> clock = time::system_clock(),
                            HostWords words = HostWords());
  ~DesktopNativeServiceState();
  DesktopNativeServiceState(const DesktopNativeServiceState&) = delete;
  DesktopNativeServiceState& operator=(const DesktopNativeServiceState&) = delete;

  const std::filesystem::path& recent_file() const { return recent_file_; }
  const std::shared_ptr<const service::DesktopServiceHandle>& handle() const { return handle_; }
  const HostWords& words() const { return words_; }

  // Recent projects.
  std::vector<RecentProjectEntry> snapshot_recent_projects() const;
  std::vector<std::string> recent_projects_by_mode(RecentProjectMode mode) const;
  // Moves (id, mode) to the front, stamped now; writes the file. The list in memory keeps the
  // change when the write fails.
  Result<std::vector<RecentProjectEntry>> record_recent_project(std::string_view project_id,
                                                                std::string_view title,
                                                                RecentProjectMode mode);
  // Keeps the entries the web UI still knows, retitled; writes the file.
  Result<std::vector<RecentProjectEntry>> sync_recent_projects(
      std::span<const RecentProjectIdentity> identities);

  // Canvas-window contexts by window label.
  // Replaces the context stored under `label`.
  void store_canvas_context(const std::string& label, CanvasWindowContext context);
  std::optional<CanvasWindowContext> canvas_context(std::string_view label) const;

  // The update state and the release kept for installation.
  UpdateBlock& update() { return update_; }

  // Pending application actions.
  // Appends; answers whether the queue grew.
  bool queue_app_actions(std::vector<DesktopAppAction> actions);
  // Every pending action in arrival order; the queue is left empty.
  std::vector<DesktopAppAction> drain_app_actions();

  // The tray's item-id-to-action map.
  void store_tray_recent_actions(std::map<std::string, DesktopAppAction> actions);
  std::optional<DesktopAppAction> tray_recent_action(std::string_view item_id) const;

  // Set by the tray's exit item; read by the main window's close handler.
  void set_exiting() { exiting_.store(true); }
  bool exiting() const { return exiting_.load(); }

  // The scenes the canvas pages edit, by window label (shell/kept_scenes.hpp).
  KeptScenes& kept_scenes() { return *kept_scenes_; }

 private:
  Result<std::vector<RecentProjectEntry>> persist_locked() REQUIRES(recent_mutex_);

  const std::filesystem::path recent_file_;
  const std::shared_ptr<const time::Clock> clock_;
  const HostWords words_;

  mutable Mutex recent_mutex_;
  std::vector<RecentProjectEntry> recent_ GUARDED_BY(recent_mutex_);

  const std::shared_ptr<const service::DesktopServiceHandle> handle_;

  mutable Mutex canvas_mutex_;
  std::map<std::string, CanvasWindowContext, std::less<>> canvas_contexts_
      GUARDED_BY(canvas_mutex_);

  UpdateBlock update_;

  mutable Mutex actions_mutex_;
  std::vector<DesktopAppAction> pending_actions_ GUARDED_BY(actions_mutex_);

  mutable Mutex tray_mutex_;
  std::map<std::string, DesktopAppAction, std::less<>> tray_actions_ GUARDED_BY(tray_mutex_);

  std::atomic<bool> exiting_{false};

  const std::unique_ptr<KeptScenes> kept_scenes_;
};

// The state for the setup hook.
std::shared_ptr<DesktopNativeServiceState> new_native_service_state(
    std::shared_ptr<const service::DesktopServiceHandle> handle, std::filesystem::path recent_file,
    HostWords words);

}  // namespace pelm::shell
