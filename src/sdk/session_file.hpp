#pragma once
// The session file: "session.json" in the SDK folder, the session state as shown to the web UI
// and kept between runs (never the credential itself: only its kind and a masked hint). Also
// the unconfigured state, the credential hint and the unavailable-quota value.
//
// Thread safety: free functions. Writers of session files take one process-wide lock, so one
// session file is written at a time; readers see the old file or the new one.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "json/json.hpp"
#include "records/session.hpp"

namespace pelm::sdk {

inline constexpr std::string_view kSdkFolderName = "pelm-sdk";
inline constexpr std::string_view kSessionFileName = "session.json";
inline constexpr std::string_view kNotAuthenticatedReason = "not_authenticated";

inline constexpr std::string_view kSdkDirectoryCreateFailed = "pelm_sdk_directory_create_failed";
inline constexpr std::string_view kSessionSnapshotWriteFailed =
    "pelm_session_snapshot_write_failed";
inline constexpr std::string_view kSessionSnapshotReplaceFailed =
    "pelm_session_snapshot_replace_failed";
inline constexpr std::string_view kSessionSnapshotCommitFailed =
    "pelm_session_snapshot_commit_failed";

// Largest session file read; a bigger one counts as unreadable.
inline constexpr std::size_t kMaxSessionFileBytes = 64u << 20;

// Creates the SDK folder, its missing parents with the usual mode and the folder itself with
// mode 0700 (an existing folder is left as it is). Fails with
// "pelm_sdk_directory_create_failed", the file system's error as the cause.
Result<void> create_sdk_folder(const std::filesystem::path& folder);

// The state in `path`, or none when the file is missing, unreadable, not JSON, or lacks
// "schemaVersion", "configured" or "baseUrl" (the version text is not compared). A missing
// "quota" reads as null, missing "models" as empty; unknown members are ignored. Reports
// nothing.
std::optional<records::PelmSessionState> load_session_state(const std::filesystem::path& path);

// Writes `state` to `path` as two-space indented JSON in the record's member order (absent
// optional members left out), without a trailing newline, with mode 0600. The text goes to a
// unique temporary sibling "<stem>.tmp-<pid>-<random>", is flushed and renamed over `path`, so
// readers never see a part. Failures, the file system's error as the cause, the temporary
// removed, the old file untouched:
//   "pelm_session_snapshot_write_failed"    the temporary cannot be created, written or flushed;
//   "pelm_session_snapshot_replace_failed"  a file of that name exists and cannot be replaced;
//   "pelm_session_snapshot_commit_failed"   the temporary cannot be moved to a free name.
Result<void> save_session_state(const std::filesystem::path& path,
                                const records::PelmSessionState& state);

// The unconfigured state: current schema version, not configured, `base_url`, no models, the
// unavailable quota "not_authenticated", and no kind, hint, account or refresh time.
records::PelmSessionState default_session_state(std::string base_url);

// The masked credential: "pelm_ut_", else "sk-" when the credential starts with it, else
// "key-"; then "…" and the credential's last four characters (code points; all of them when
// fewer). Made from the credential as given (not trimmed); never shows its own first
// characters.
std::string credential_hint(std::string_view credential);

// {"available": false, "reason": <reason>}.
json::Value unavailable_quota(std::string_view reason);

}  // namespace pelm::sdk
