#pragma once
// The package registry: the installed packages with their manifests, each package's
// configuration values and each package's log, one document kept in memory and written back
// whole to packages/registry.json after every change.
//
// Thread safety: a PackageRegistry is shared between threads (the service's tasks and the
// auto-generation thread). Reads take its lock shared; a change takes it exclusive and holds it
// while the file is written, so writes never overlap and the file always holds a state that was
// whole in memory. Nothing here waits for another lock while holding it: the registry lock is
// never held while taking the store mutex.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/thread_annotations.hpp"
#include "base/time.hpp"
#include "json/json.hpp"
#include "records/packages.hpp"

namespace pelm::packages {

inline constexpr std::string_view kPackageNotInstalled = "package_not_installed";
// A registry file that could not be read or decoded could not be moved aside (":<path>").
inline constexpr std::string_view kRegistryKeepAsideFailed = "plugin_registry_keep_aside_failed";
// Documents refused before anything is stored: nested deeper than the JSON reader would read
// back from the registry file, or larger than kMaxDocumentBytes as compact JSON text.
inline constexpr std::string_view kManifestTooDeep = "package_manifest_too_deep";
inline constexpr std::string_view kManifestTooLarge = "package_manifest_too_large";
inline constexpr std::string_view kConfigurationTooDeep = "package_configuration_too_deep";
inline constexpr std::string_view kConfigurationTooLarge = "package_configuration_too_large";

inline constexpr std::size_t kMaxLogEntries = 500;
inline constexpr std::size_t kMaxDocumentBytes = std::size_t{16} << 20;
// A registry file larger than this is treated as unreadable (and kept aside).
inline constexpr std::size_t kMaxRegistryFileBytes = std::size_t{1} << 30;

// Where one diagnostic line goes (without its line feed); by default standard error.
using DiagnosticSink = std::function<void(std::string_view line)>;

// The entries of one package id as a change edits them; an absent member is no entry.
struct PackageEntries {
  std::optional<records::InstalledPackage> package;
  std::optional<json::Value> configuration;
  std::optional<std::vector<std::string>> log;
};

// Which entries of a package id a change edits (a bit set).
enum Part : unsigned {
  kPackagePart = 1,
  kConfigurationPart = 2,
  kLogPart = 4,
  kAllParts = 7,
};

// Fails when `manifest`, stored as an installed package's manifest, would be nested deeper in
// the registry file than the JSON reader reads, or is larger than kMaxDocumentBytes.
Result<void> check_manifest_document(const json::Value& manifest);
// The same for a package's configuration values.
Result<void> check_configuration_document(const json::Value& values);

// `log` with `line` appended, the oldest lines dropped beyond kMaxLogEntries.
void append_log_line(std::vector<std::string>& log, std::string line);

class PackageRegistry;

// Reads the registry file (a missing file is an empty registry; an unreadable or undecodable
// one is reported as "plugin_registry_load_failed:path=<path> action=use_empty_registry" on
// `standard_error`, renamed to "<name>.corrupt-<unix milliseconds>" beside it so that nothing in
// it is lost, and replaced by an empty registry), drops the entries it holds ambiguously (a key
// given twice in one of its maps: every copy; a package entry whose record names another id),
// each reported as "plugin_registry_entry_dropped:path=<path> map=<map> key=<key as JSON text>
// reason=duplicate_key|id_mismatch[ id=<id as JSON text>]" with the file kept aside the same way,
// installs or refreshes the two built-in packages with their default configurations, and writes
// the file, each package under its own id. Fails when the file cannot be kept aside or written.
// `clock` stamps every time the registry and its operations write.
Result<std::shared_ptr<PackageRegistry>> load_package_registry(
    const std::filesystem::path& path, std::shared_ptr<const time::Clock> clock,
    DiagnosticSink standard_error = {});

class PackageRegistry {
 public:
  const std::filesystem::path& path() const { return path_; }
  const time::Clock& clock() const { return *clock_; }
  // The clock's time as RFC 3339 text.
  std::string now() const;

  // Copies, taken under the shared lock.
  std::optional<records::InstalledPackage> find_installed_package(std::string_view id) const;
  std::vector<records::InstalledPackage> list_installed_packages() const;   // by id
  json::Value package_configuration_values(std::string_view id) const;      // {} when none
  std::vector<std::string> package_log_entries(std::string_view id) const;  // [] when none

  // Runs `read` on the document under the shared lock and answers what it answers.
  template <class F>
  decltype(auto) read(F&& read) const {
    std::shared_lock lock(mutex_);
    return std::forward<F>(read)(static_cast<const records::RegistryState&>(state_));
  }

  // The store operations. Each replaces, writes the file and answers; a write that fails leaves
  // the registry as it was and answers the write's error.
  Result<records::InstalledPackage> upsert_installed_package(records::InstalledPackage package);
  // Removes the id's package, configuration and log (a missing id changes nothing); the file is
  // written in any case.
  Result<void> remove_installed_package(std::string_view id);
  Result<json::Value> set_package_configuration_values(std::string_view id, json::Value values);
  // Appends one line to the id's log, installed or not.
  Result<void> append_package_log(std::string_view id, std::string line);
  // The same, but fails with "package_not_installed" (dropping the line) for an id that is not
  // installed.
  Result<void> append_installed_package_log(std::string_view id, std::string line);

  // The one read-modify-write step: under the write lock, `change` reads the current document
  // and edits a copy of the id's entries named by `parts` (the others stay absent and are not
  // written back). When it succeeds the file is written with the edited entries, and only then
  // do they replace the stored ones. A failure of `change` or of the write changes nothing.
  using EntriesChange =
      std::function<Result<void>(const records::RegistryState& current, PackageEntries& entries)>;
  Result<void> change_package(std::string_view id, unsigned parts, const EntriesChange& change);

  // Use load_package_registry.
  PackageRegistry(std::filesystem::path path, std::shared_ptr<const time::Clock> clock);

 private:
  friend Result<std::shared_ptr<PackageRegistry>> load_package_registry(
      const std::filesystem::path&, std::shared_ptr<const time::Clock>, DiagnosticSink);

  // Entry texts by id, each "\n    \"<id>\": <value>" as it stands in the file, kept so that a
  // change renders only what it changed.
  using EntryTexts = std::map<std::string, std::string, std::less<>>;
  struct Rendered {
    EntryTexts packages;
    EntryTexts configurations;
    EntryTexts logs;
  };
  // The edited entry texts of one id; absent for an entry that goes away.
  struct EditedTexts {
    std::string_view id;
    unsigned parts = 0;
    std::optional<std::string> package;
    std::optional<std::string> configuration;
    std::optional<std::string> log;
  };

  Result<void> append_log(std::string_view id, std::string line, bool require_installed);
  static EditedTexts render(std::string_view id, unsigned parts, const PackageEntries& entries);
  // Writes the file: the stored texts with the edited ones in their places. Called with the
  // lock held (exclusive).
  Result<void> persist(const EditedTexts& edited) const REQUIRES(mutex_);
  void commit(std::string_view id, unsigned parts, PackageEntries&& entries, EditedTexts&& texts)
      REQUIRES(mutex_);

  const std::filesystem::path path_;
  const std::shared_ptr<const time::Clock> clock_;
  mutable SharedMutex mutex_;
  records::RegistryState state_ GUARDED_BY(mutex_);
  Rendered rendered_ GUARDED_BY(mutex_);  // the same keys as state_'s maps
};

}  // namespace pelm::packages
