#pragma once
// The desktop host's one shared state, built once by the setup hook and kept for the life of
// the process, and the recent-project list it owns (kept across runs in recent-projects.json).
//
// Thread safety: DesktopNativeServiceState may be shared between threads. Each member has a
// lock of its own; no member function holds two of them at once.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/time.hpp"
#include "json/json.hpp"
#include "service/runtime.hpp"
#include "shell/app_actions.hpp"

namespace pelm::shell {

// The update state and the update kept for installation, each behind its own lock
// (shell/update_state.hpp).
struct DesktopUpdateBlock;

inline constexpr std::string_view kRecentProjectIdRequired = "recent_project_id_required";
inline constexpr std::string_view kRecentProjectDirectoryCreateFailed =
    "recent_project_directory_create_failed";  // :<folder>
inline constexpr std::string_view kRecentProjectPersistFailed =
    "recent_project_persist_failed";  // :<file>

inline constexpr std::size_t kMaxRecentProjects = 10;
inline constexpr std::size_t kMaxProjectTitleChars = 80;
inline constexpr std::string_view kUntitledProject = "未命名项目";

enum class RecentProjectMode { Workbench, Canvas };

// "workbench" / "canvas".
std::string_view to_text(RecentProjectMode mode);
std::optional<RecentProjectMode> recent_project_mode_from_text(std::string_view text);

struct RecentProjectEntry {
  std::string project_id;
  std::string title;
  RecentProjectMode mode = RecentProjectMode::Workbench;
  std::int64_t opened_at = 0;  // milliseconds since the Unix epoch

  friend bool operator==(const RecentProjectEntry&, const RecentProjectEntry&) = default;
};

// One project that the web UI still knows: its id and current title.
struct RecentProjectIdentity {
  std::string project_id;
  std::string title;

  friend bool operator==(const RecentProjectIdentity&, const RecentProjectIdentity&) = default;
};

// {"projectId", "title", "mode", "openedAt"} in that order.
json::OrderedValue to_json(const RecentProjectEntry& entry);
json::OrderedValue to_json(std::span<const RecentProjectEntry> entries);
// Strict readers: unknown keys ignored, every member required, a record may also be an array
// of its members in order. Errors carry the reader's text.
Result<RecentProjectEntry> recent_project_entry_from_json(const json::Value& value);
Result<std::vector<RecentProjectIdentity>> recent_project_identities_from_json(
    const json::Value& value);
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

class DesktopNativeServiceState {
 public:
  // The recent list is loaded from `recent_file`. `clock` stamps recordings.
  DesktopNativeServiceState(std::shared_ptr<const service::DesktopServiceHandle> handle,
                            std::filesystem::path recent_file,
                            std::shared_ptr<const time::Clock> clock = time::system_clock());
  ~DesktopNativeServiceState();
  DesktopNativeServiceState(const DesktopNativeServiceState&) = delete;
  DesktopNativeServiceState& operator=(const DesktopNativeServiceState&) = delete;

  const std::filesystem::path& recent_file() const { return recent_file_; }
  const std::shared_ptr<const service::DesktopServiceHandle>& handle() const { return handle_; }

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
  void store_canvas_context(const std::string& label, json::Value context);
  std::optional<json::Value> canvas_context(std::string_view label) const;

  // The update block (never null).
  DesktopUpdateBlock& update() { return *update_; }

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

 private:
  Result<std::vector<RecentProjectEntry>> persist_locked();

  const std::filesystem::path recent_file_;
  const std::shared_ptr<const time::Clock> clock_;

  mutable std::mutex recent_mutex_;
  std::vector<RecentProjectEntry> recent_;

  const std::shared_ptr<const service::DesktopServiceHandle> handle_;

  mutable std::mutex canvas_mutex_;
  std::map<std::string, json::Value, std::less<>> canvas_contexts_;

  std::unique_ptr<DesktopUpdateBlock> update_;

  mutable std::mutex actions_mutex_;
  std::vector<DesktopAppAction> pending_actions_;

  mutable std::mutex tray_mutex_;
  std::map<std::string, DesktopAppAction, std::less<>> tray_actions_;

  std::atomic<bool> exiting_{false};
};

// The state for the setup hook.
std::shared_ptr<DesktopNativeServiceState> new_native_service_state(
    std::shared_ptr<const service::DesktopServiceHandle> handle, std::filesystem::path recent_file);

}  // namespace pelm::shell
