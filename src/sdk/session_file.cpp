/*
 * Keeps the session state on disk and builds the small values that go into it. Saving turns the
 * state into text before taking the process-wide lock, then writes a temporary next to the target
 * and renames it into place. Loading takes no lock and turns a failed read or decode into an empty
 * result. Saving makes no folders, so create_sdk_folder has to come first.
 */
#include "sdk/session_file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <system_error>

#include "base/files.hpp"
#include "base/utf8.hpp"
#include "json/decode.hpp"
#include "sdk/client.hpp"

namespace pelm::sdk {
namespace {

// One session file written at a time in this process.
std::mutex& session_write_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::unexpected<Error> session_failure(std::string_view code, Error cause) {
  return fail(Error(std::string(code), std::move(cause)));
}

// The link itself is examined, so a dangling link counts as taken; so does a name whose status
// cannot be read.
bool name_taken(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found;
}

}  // namespace

Result<void> create_sdk_folder(const std::filesystem::path& folder) {
  const auto failure = [&](int error) {
    return session_failure(kSdkDirectoryCreateFailed,
                           system_error(files::kCreateFolderFailed, folder, error));
  };
  if (folder.has_parent_path()) {
    if (auto parents = files::create_folders(folder.parent_path()); !parents) {
      return session_failure(kSdkDirectoryCreateFailed, parents.error());
    }
  }
  // Passing the mode to mkdir makes the folder private from the moment it appears.
  if (::mkdir(folder.c_str(), 0700) == 0) return {};
  const int error = errno;
  std::error_code ec;
  // EEXIST also comes back for a plain file, so only a folder, or a link to one, passes; anything
  // else is reported as ENOTDIR.
  if (error == EEXIST && std::filesystem::is_directory(folder, ec)) return {};
  return failure(error == EEXIST ? ENOTDIR : error);
}

std::optional<records::PelmSessionState> load_session_state(const std::filesystem::path& path) {
  auto text = files::read_file(path, kMaxSessionFileBytes);
  if (!text) return std::nullopt;
  auto state = json::decode_text<records::PelmSessionState>(*text);
  if (!state) return std::nullopt;
  return std::move(*state);
}

Result<void> save_session_state(const std::filesystem::path& path,
                                const records::PelmSessionState& state) {
  const std::string text = records::write_pelm_session_state_json(state);
  std::filesystem::path folder = path.parent_path();
  // A bare file name has an empty parent path. The temporary must still share the target's folder,
  // because a rename cannot cross file systems.
  if (folder.empty()) folder = ".";
  const std::string prefix = path.stem().string() + ".tmp-" + std::to_string(::getpid()) + "-";

  std::lock_guard lock(session_write_mutex());
  auto temporary = files::TemporaryFile::create(folder, prefix, "", 0600);
  if (!temporary) return session_failure(kSessionSnapshotWriteFailed, temporary.error());
  int error = temporary->write(text);
  if (error == 0) error = temporary->finish();
  if (error != 0) {
    return session_failure(kSessionSnapshotWriteFailed,
                           system_error(files::kWriteFailed, temporary->path(), error));
  }
  // Looked up before the rename and used only to choose between the two error codes.
  const bool replacing = name_taken(path);
  if (const int moved = temporary->replace(path); moved != 0) {
    return session_failure(replacing ? kSessionSnapshotReplaceFailed : kSessionSnapshotCommitFailed,
                           system_error(files::kWriteFailed, path, moved));
  }
  return {};
}

records::PelmSessionState default_session_state(std::string base_url) {
  records::PelmSessionState state;
  state.schema_version = std::string(records::kPelmSessionSchemaVersion);
  state.configured = false;
  state.base_url = std::move(base_url);
  state.quota = unavailable_quota(kNotAuthenticatedReason);
  return state;
}

std::string credential_hint(std::string_view credential) {
  std::string hint = credential.starts_with(kUserTokenPrefix) ? std::string(kUserTokenPrefix)
                     : credential.starts_with(kApiKeyPrefix)  ? std::string(kApiKeyPrefix)
                                                              : std::string("key-");
  hint += "\u2026";
  const std::size_t count = utf8::count_code_points(credential);
  // "sk-abcdef" has nine code points, so the first five are skipped and the hint is "sk-…cdef";
  // "abc" skips nothing and gives "key-…abc". Counting code points keeps a multi-byte character
  // whole.
  const std::size_t skipped = count > 4 ? utf8::cut_code_points(credential, count - 4).size() : 0;
  hint += credential.substr(skipped);
  return hint;
}

json::Value unavailable_quota(std::string_view reason) {
  json::Value quota = json::Value::object();
  quota["available"] = false;
  quota["reason"] = std::string(reason);
  return quota;
}

}  // namespace pelm::sdk
