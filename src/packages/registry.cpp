/*
 * Keeps the installed packages, configurations and logs in memory next to the JSON text of each
 * entry, and writes the file by joining those texts. Loading reads the file, drops ambiguous
 * entries, adds the built-in packages, renders each entry once and writes the file before the
 * registry is handed out. Each later change goes through change_package, which copies the named
 * entries, lets a callback edit the copy, checks and renders it, writes the file and only then
 * commits. The exclusive lock is held through all of these steps. state_ and rendered_ must hold
 * the same keys, since the file is made from rendered_ alone.
 */
#include "packages/registry.hpp"

#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <utility>

#include "base/files.hpp"
#include "diag/diagnostics.hpp"
#include "json/decode.hpp"
#include "json/text_reader.hpp"
#include "packages/builtins.hpp"

namespace pelm::packages {
namespace {

namespace fs = std::filesystem;
using json::Value;
using records::InstalledPackage;
using records::RegistryState;

// How deep a value starts in the registry file: the document, its map, then the entry (and the
// package record around a manifest).
constexpr std::size_t kManifestNestingLimit = json::kMaxDepth - 3;
// No package record surrounds a configuration, so it may nest one level deeper than a manifest.
constexpr std::size_t kConfigurationNestingLimit = json::kMaxDepth - 2;

// Counts the bytes of `text` as a quoted JSON string without building it. The two quotes are
// counted first, then each character adds only what its escape costs beyond its own byte: the two
// characters a and line feed give 2 + 2 + 1 = 5.
std::size_t escaped_length(std::string_view text) {
  std::size_t length = text.size() + 2;
  for (const char c : text) {
    // Where char is signed, the bytes of a multi-byte UTF-8 character are negative and would pass
    // the test for control characters below.
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t') {
      length += 1;
    } else if (byte < 0x20) {
      length += 5;
    }
  }
  return length;
}

// Adds the length of `value`'s compact text to `bytes`, giving up once it passes `max_bytes`
// or the containers nest deeper than `nesting_left`. Answers whether it walked it all.
enum class Measure { Fits, TooDeep, TooLarge };
// `bytes` runs on through the recursion, so the limit holds for the whole document and not for
// each value. For {"a":[1,2]} the object adds 2, the key 3 + 1, the array 2 + 1 and the numbers 1
// each, which makes 11.
Measure measure(const Value& value, std::size_t nesting_left, std::size_t& bytes,
                std::size_t max_bytes) {
  switch (value.type()) {
    case Value::value_t::array:
    case Value::value_t::object: {
      // Tested before the contents are looked at, so even an empty container is refused when no
      // level is left.
      if (nesting_left == 0) return Measure::TooDeep;
      // size() is unsigned, so an empty container must be kept away from the subtraction, which
      // would wrap around. Three items give 2 + 2 = 4.
      bytes += 2 + (value.empty() ? 0 : value.size() - 1);  // brackets and commas
      if (value.is_object()) {
        for (const auto& [key, item] : value.get_ref<const Value::object_t&>()) {
          // The extra byte is the colon.
          bytes += escaped_length(key) + 1;
          // The first failure is passed up unchanged, which ends the walk at every level above.
          if (const auto m = measure(item, nesting_left - 1, bytes, max_bytes); m != Measure::Fits)
            return m;
        }
      } else {
        for (const auto& item : value.get_ref<const Value::array_t&>()) {
          if (const auto m = measure(item, nesting_left - 1, bytes, max_bytes); m != Measure::Fits)
            return m;
        }
      }
      break;
    }
    case Value::value_t::string:
      bytes += escaped_length(value.get_ref<const std::string&>());
      break;
    case Value::value_t::number_float: {
      std::string text;
      // The digits a double needs depend on its value, so it is rendered and the text measured.
      json::append_double(text, value.get<double>());
      bytes += text.size();
      break;
    }
    case Value::value_t::number_integer:
      bytes += std::to_string(value.get<std::int64_t>()).size();
      break;
    case Value::value_t::number_unsigned:
      bytes += std::to_string(value.get<std::uint64_t>()).size();
      break;
    case Value::value_t::boolean: bytes += value.get<bool>() ? 4 : 5; break;
    default: bytes += 4; break;
  }
  // Tested after the value is added, so a document of exactly max_bytes still fits.
  return bytes > max_bytes ? Measure::TooLarge : Measure::Fits;
}

// Turns the measurement into an error whose outer text is the caller's code and whose cause names
// the limit. The count starts at zero on each call, so a package's manifest and its source each
// have the full allowance.
Result<void> check_document(const Value& value, std::size_t nesting_limit,
                            std::string_view too_deep, std::string_view too_large) {
  std::size_t bytes = 0;
  switch (measure(value, nesting_limit, bytes, kMaxDocumentBytes)) {
    case Measure::Fits: return {};
    case Measure::TooDeep:
      return fail(Error(std::string(too_deep),
                        Error("nested deeper than " + std::to_string(nesting_limit) + " levels")));
    case Measure::TooLarge:
      return fail(Error(std::string(too_large),
                        Error("larger than " + std::to_string(kMaxDocumentBytes) + " bytes")));
  }
  return {};
}

// "\n    \"<id>\": " and the value as it stands two levels deep in the file.
template <class J>
std::string entry_text(std::string_view id, const J& value) {
  // The line break and indent belong to the entry, so add_map can put a bare "{" or "," before it.
  // Id a with value 1 becomes a line break, four spaces and "a": 1.
  std::string out = "\n    ";
  json::append_string(out, id);
  out += ": ";
  json::append_pretty(out, value, 2);
  return out;
}

std::string package_text(std::string_view id, const InstalledPackage& package) {
  return entry_text(id, json::encode_ordered(package));
}

std::string log_text(std::string_view id, const std::vector<std::string>& log) {
  return entry_text(id, json::encode(log));
}

// Appends the pieces of one map of the file: its stored entry texts in id order, with the
// entry of `id` replaced by `replacement` (left out when absent) when `edited`.
template <class Texts>
void add_map(std::vector<std::string_view>& pieces, const Texts& texts, std::string_view id,
             bool edited, const std::optional<std::string>& replacement) {
  bool first = true;
  const auto emit = [&](std::string_view text) {
    pieces.push_back(first ? "{" : ",");
    // Only a view is stored. The entry texts and the replacement must stay alive and unchanged
    // until the pieces have been written.
    pieces.push_back(text);
    first = false;
  };
  // Starts out true when there is nothing to insert, either because this map is not edited or
  // because the entry is being removed.
  bool placed = !edited || !replacement;
  for (const auto& [key, text] : texts) {
    // The stored text of the edited id is skipped in both cases; for a removal that is all that
    // has to happen.
    if (edited && key == id) continue;
    // The first key beyond `id` marks its place. With a and c stored and b edited, a is emitted,
    // then b on reaching c, then c.
    if (!placed && std::string_view(key) > id) {
      emit(*replacement);
      placed = true;
    }
    emit(text);
  }
  // No stored key was greater, so the new entry comes last; this also covers an empty map.
  if (!placed) emit(*replacement);
  // `first` is still true when no entry was emitted, as after removing the only one, and the map
  // is then written as {}.
  pieces.push_back(first ? "{}" : "\n  }");
}

// Gives the value and its text the same fate, which keeps the keys of both maps equal. An absent
// value erases the entry, and erasing a missing id does nothing. Whenever `value` is present
// `text` must be too, because it is dereferenced without a test; render fills both under the same
// conditions.
template <class Map, class Texts, class T>
void commit_entry(Map& values, Texts& texts, const std::string& id, std::optional<T>&& value,
                  std::optional<std::string>&& text) {
  if (value) {
    values.insert_or_assign(id, std::move(*value));
    texts.insert_or_assign(id, std::move(*text));
  } else {
    values.erase(id);
    texts.erase(id);
  }
}

// Renames an unusable registry file to "<name>.corrupt-<unix ms>" (with "-<n>" added when that
// name is taken) so that the empty registry written next does not destroy what it held.
Result<void> keep_aside(const fs::path& path, const time::Clock& clock) {
  const std::string stem =
      path.string() + ".corrupt-" + std::to_string(time::unix_millis(clock.now()));
  fs::path aside = stem;
  std::error_code error;
  // A rename may replace an existing target, so a free name is looked for first. symlink_status
  // does not follow links, so a dangling link also counts as taken.
  for (int n = 1; fs::exists(fs::symlink_status(aside, error)); ++n) {
    aside = stem + "-" + std::to_string(n);
  }
  fs::rename(path, aside, error);
  // A file that has vanished in the meantime leaves nothing to preserve, so that error counts as
  // success.
  if (error && error != std::errc::no_such_file_or_directory) {
    return fail(system_error(kRegistryKeepAsideFailed, path, error));
  }
  return {};
}

// The keys that some map of the document (a member of the top-level object whose value is an
// object) gives more than once, by map name. Reading stops quietly on a syntax fault, which the
// decoder reports.
std::map<std::string, std::set<std::string>> repeated_map_keys(std::string_view text) {
  std::map<std::string, std::set<std::string>> repeated;
  json::TextReader reader(text);
  if (reader.peek() != json::TextReader::Next::Object || !reader.enter_object()) return repeated;
  std::string name;
  while (reader.next_member(name)) {
    if (reader.peek() != json::TextReader::Next::Object) {
      // Members that are not objects cannot hold entries and are passed over; a fault inside one
      // ends the search.
      if (!reader.skip_value()) break;
      continue;
    }
    if (!reader.enter_object()) break;
    std::set<std::string> seen;
    std::string key;
    while (reader.next_member(key)) {
      // insert reports false from the second copy on. Since the result is a set, a key given three
      // times is still listed once.
      if (!seen.insert(key).second) repeated[name].insert(key);
      if (!reader.skip_value()) break;
    }
    // The inner loop can also end on a fault, and reading on with the outer object would then make
    // no sense.
    if (!reader.ok()) break;
  }
  return repeated;
}

// One diagnostic line for an entry dropped from the file (the key written as a JSON text, so
// that the line stays one line whatever the key holds).
std::string dropped_entry_line(const fs::path& path, std::string_view map, std::string_view key,
                               std::string_view reason) {
  std::string line = "plugin_registry_entry_dropped:path=";
  line += path.string();
  line += " map=";
  line += map;
  line += " key=";
  json::append_string(line, key);
  line += " reason=";
  line += reason;
  return line;
}

// Drops what the file holds ambiguously: every copy of a key given twice in one of the maps
// (the decoder keeps only the last, which need not be the one meant), and each package entry
// whose record names another id (written back it would take that id's place). Answers whether
// anything was dropped.
bool drop_ambiguous_entries(RegistryState& state, std::string_view text, const fs::path& path,
                            const DiagnosticSink& standard_error) {
  bool dropped = false;
  for (const auto& [map, keys] : repeated_map_keys(text)) {
    for (const auto& key : keys) {
      if (map == "packages") {
        // The decoded map holds one entry for the key however often the text repeats it, so a
        // single erase removes every copy.
        state.packages.erase(key);
      } else if (map == "configurations") {
        state.configurations.erase(key);
      } else if (map == "logs") {
        state.logs.erase(key);
      } else {
        // Repeats in other objects of the document touch none of the three maps; they are neither
        // reported nor a reason to keep the file aside.
        continue;
      }
      standard_error(dropped_entry_line(path, map, key, "duplicate_key"));
      dropped = true;
    }
  }
  // Runs after the repeated keys are gone, so an entry with both faults is reported once, as a
  // duplicate. The loop header does not advance because erase already answers the next entry.
  for (auto entry = state.packages.begin(); entry != state.packages.end();) {
    if (entry->first == entry->second.id) {
      ++entry;
      continue;
    }
    // The line must be complete before the erase below, which destroys the entry it quotes.
    std::string line = dropped_entry_line(path, "packages", entry->first, "id_mismatch");
    line += " id=";
    json::append_string(line, entry->second.id);
    standard_error(line);
    entry = state.packages.erase(entry);
    dropped = true;
  }
  return dropped;
}

// The document in the file, or an empty one (after the diagnostic line and keeping the file
// aside) when it cannot be read or decoded. Entries dropped as ambiguous are reported one line
// each, and the file is kept aside as it was.
Result<RegistryState> read_registry_file(const fs::path& path, const time::Clock& clock,
                                         const DiagnosticSink& standard_error) {
  std::error_code error;
  // Only a path with nothing at it counts as a first start, without a diagnostic. A dangling link
  // is something, so it goes on to the failing read and is kept aside.
  if (fs::symlink_status(path, error).type() == fs::file_type::not_found) return RegistryState{};
  // A read that fails and a text that does not decode both fall through to the same report below.
  if (auto text = files::read_file(path, kMaxRegistryFileBytes)) {
    if (auto decoded = json::decode_text<records::RegistryState>(*text)) {
      if (drop_ambiguous_entries(*decoded, *text, path, standard_error)) {
        // Must happen before load_package_registry writes the cleaned document over this path. If
        // the rename fails the load ends here, with the original still in place.
        if (auto kept = keep_aside(path, clock); !kept) return fail_from(kept);
      }
      return std::move(*decoded);
    }
  }
  std::string line = "plugin_registry_load_failed:path=";
  line += path.string();
  line += " action=use_empty_registry";
  // Reported before the rename, so the line appears even when keeping the file aside fails.
  standard_error(line);
  if (auto kept = keep_aside(path, clock); !kept) return fail_from(kept);
  return RegistryState{};
}

}  // namespace

// change_package applies this to a package's source as well as to its manifest.
Result<void> check_manifest_document(const Value& manifest) {
  return check_document(manifest, kManifestNestingLimit, kManifestTooDeep, kManifestTooLarge);
}

Result<void> check_configuration_document(const Value& values) {
  return check_document(values, kConfigurationNestingLimit, kConfigurationTooDeep,
                        kConfigurationTooLarge);
}

void append_log_line(std::vector<std::string>& log, std::string line) {
  log.push_back(std::move(line));
  // Usually one line is surplus, but a longer log can come from the file: 600 loaded lines plus a
  // new one drop the oldest 101.
  if (log.size() > kMaxLogEntries) {
    log.erase(log.begin(), log.begin() + static_cast<std::ptrdiff_t>(log.size() - kMaxLogEntries));
  }
}

// Neither reads nor writes the file; the registry stays empty until load_package_registry fills
// it.
PackageRegistry::PackageRegistry(fs::path path, std::shared_ptr<const time::Clock> clock)
    : path_(std::move(path)), clock_(std::move(clock)) {}

Result<std::shared_ptr<PackageRegistry>> load_package_registry(
    const fs::path& path, std::shared_ptr<const time::Clock> clock, DiagnosticSink standard_error) {
  if (!standard_error) standard_error = diag::write_standard_error_line;
  auto state = read_registry_file(path, *clock, standard_error);
  if (!state) return fail_from(state);

  auto registry = std::make_shared<PackageRegistry>(path, std::move(clock));
  // Done while the state is still local, so the built-ins are rendered and written below together
  // with what the file held. The time comes from the registry, which is why it is created first.
  install_builtin_packages(*state, registry->now());

  // No other thread has the registry yet, but persist and the guarded members call for the lock.
  std::unique_lock lock(registry->mutex_);
  registry->state_ = std::move(*state);
  // Renders every entry once so that later changes render only their own.
  for (const auto& [id, package] : registry->state_.packages) {
    registry->rendered_.packages.emplace(id, package_text(id, package));
  }
  for (const auto& [id, values] : registry->state_.configurations) {
    registry->rendered_.configurations.emplace(id, entry_text(id, values));
  }
  for (const auto& [id, log] : registry->state_.logs) {
    registry->rendered_.logs.emplace(id, log_text(id, log));
  }
  // Empty EditedTexts name no parts, so the stored texts are written as they are. This write
  // happens on every load, and its failure means the caller gets no registry.
  if (auto written = registry->persist(PackageRegistry::EditedTexts{}); !written)
    return fail_from(written);
  lock.unlock();
  return registry;
}

std::string PackageRegistry::now() const {
  return time::now_rfc3339(*clock_);
}

std::optional<InstalledPackage> PackageRegistry::find_installed_package(std::string_view id) const {
  return read([&](const RegistryState& state) -> std::optional<InstalledPackage> {
    const auto found = state.packages.find(std::string(id));
    if (found == state.packages.end()) return std::nullopt;
    return found->second;
  });
}

std::vector<InstalledPackage> PackageRegistry::list_installed_packages() const {
  return read([](const RegistryState& state) {
    std::vector<InstalledPackage> out;
    out.reserve(state.packages.size());
    for (const auto& [id, package] : state.packages)
      out.push_back(package);
    return out;
  });
}

Value PackageRegistry::package_configuration_values(std::string_view id) const {
  // The lambda's deduced return type is a plain value, so a copy leaves `read` and no reference
  // into state_ outlives the lock.
  return read([&](const RegistryState& state) {
    const auto found = state.configurations.find(std::string(id));
    return found == state.configurations.end() ? Value::object() : found->second;
  });
}

std::vector<std::string> PackageRegistry::package_log_entries(std::string_view id) const {
  return read([&](const RegistryState& state) {
    const auto found = state.logs.find(std::string(id));
    return found == state.logs.end() ? std::vector<std::string>{} : found->second;
  });
}

// Replaces the whole record whatever was stored under the id. Only the package part is named, so
// its configuration and log are left untouched.
Result<InstalledPackage> PackageRegistry::upsert_installed_package(InstalledPackage package) {
  const std::string id = package.id;
  auto stored = change_package(id, kPackagePart, [&](const RegistryState&, PackageEntries& e) {
    e.package = package;
    return Result<void>{};
  });
  if (!stored) return fail_from(stored);
  return package;
}

Result<void> PackageRegistry::remove_installed_package(std::string_view id) {
  return change_package(id, kAllParts, [](const RegistryState&, PackageEntries& e) {
    // All three entries become absent, which commit turns into erasures.
    e = PackageEntries{};
    return Result<void>{};
  });
}

Result<Value> PackageRegistry::set_package_configuration_values(std::string_view id, Value values) {
  auto stored =
      change_package(id, kConfigurationPart, [&](const RegistryState&, PackageEntries& e) {
        e.configuration = values;
        return Result<void>{};
      });
  if (!stored) return fail_from(stored);
  return values;
}

Result<void> PackageRegistry::append_package_log(std::string_view id, std::string line) {
  return append_log(id, std::move(line), false);
}

Result<void> PackageRegistry::append_installed_package_log(std::string_view id, std::string line) {
  return append_log(id, std::move(line), true);
}

// Checks for the package and appends within one hold of the lock, so an uninstall cannot slip in
// between and leave a log for a package that is gone.
Result<void> PackageRegistry::append_log(std::string_view id, std::string line,
                                         bool require_installed) {
  return change_package(id, kLogPart, [&](const RegistryState& current, PackageEntries& e) {
    // Looked up in `current` because only the log part is requested; e.package is absent here even
    // for an installed package.
    if (require_installed && !current.packages.contains(std::string(id))) {
      return Result<void>(fail(std::string(kPackageNotInstalled)));
    }
    if (!e.log) e.log.emplace();
    append_log_line(*e.log, std::move(line));
    return Result<void>{};
  });
}

Result<void> PackageRegistry::change_package(std::string_view id, unsigned parts,
                                             const EntriesChange& change) {
  const std::string key(id);
  // Held until the end, file write included, so readers wait meanwhile. `change` must read through
  // its first argument: the registry's own methods would lock the same mutex again.
  std::unique_lock lock(mutex_);
  PackageEntries entries;
  if (parts & kPackagePart) {
    if (const auto found = state_.packages.find(key); found != state_.packages.end()) {
      entries.package = found->second;
    }
  }
  if (parts & kConfigurationPart) {
    if (const auto found = state_.configurations.find(key); found != state_.configurations.end()) {
      entries.configuration = found->second;
    }
  }
  if (parts & kLogPart) {
    if (const auto found = state_.logs.find(key); found != state_.logs.end()) {
      entries.log = found->second;
    }
  }
  // Only the copies have been edited so far, so returning here needs no undo.
  if (auto changed = change(state_, entries); !changed) return changed;

  // Checked here so that every kind of change is covered before anything is written. A removed
  // package is absent and has nothing to check.
  if ((parts & kPackagePart) && entries.package) {
    if (auto ok = check_manifest_document(entries.package->manifest); !ok) return ok;
    if (auto ok = check_manifest_document(entries.package->source); !ok) return ok;
  }
  if ((parts & kConfigurationPart) && entries.configuration) {
    if (auto ok = check_configuration_document(*entries.configuration); !ok) return ok;
  }
  EditedTexts texts = render(id, parts, entries);
  // Must come before commit: if the write fails, state_ and rendered_ still describe the previous
  // file.
  if (auto written = persist(texts); !written) return written;
  commit(key, parts, std::move(entries), std::move(texts));
  return {};
}

PackageRegistry::EditedTexts PackageRegistry::render(std::string_view id, unsigned parts,
                                                     const PackageEntries& entries) {
  EditedTexts texts{.id = id,
                    .parts = parts,
                    .package = std::nullopt,
                    .configuration = std::nullopt,
                    .log = std::nullopt};
  if ((parts & kPackagePart) && entries.package) texts.package = package_text(id, *entries.package);
  if ((parts & kConfigurationPart) && entries.configuration) {
    texts.configuration = entry_text(id, *entries.configuration);
  }
  if ((parts & kLogPart) && entries.log) texts.log = log_text(id, *entries.log);
  return texts;
}

Result<void> PackageRegistry::persist(const EditedTexts& edited) const {
  // A bare file name has no parent, and there is no folder to create.
  if (path_.has_parent_path()) {
    if (auto created = files::create_folders(path_.parent_path()); !created) return created;
  }

  std::vector<std::string_view> pieces;
  // Enough to avoid growing: an entry takes two pieces of the four reserved, and the fixed pieces
  // (7) with up to three new entries (6) stay within the 16.
  pieces.reserve(
      4 * (rendered_.packages.size() + rendered_.configurations.size() + rendered_.logs.size()) +
      16);
  pieces.push_back("{\n  \"packages\": ");
  add_map(pieces, rendered_.packages, edited.id, edited.parts & kPackagePart, edited.package);
  pieces.push_back(",\n  \"configurations\": ");
  add_map(pieces, rendered_.configurations, edited.id, edited.parts & kConfigurationPart,
          edited.configuration);
  pieces.push_back(",\n  \"logs\": ");
  add_map(pieces, rendered_.logs, edited.id, edited.parts & kLogPart, edited.log);
  pieces.push_back("\n}");
  // The pieces point into rendered_ and `edited`, which the caller's lock and lifetime keep
  // unchanged during the write.
  return files::write_file_atomic(path_, pieces);
}

// Runs only after the file holds the new texts. Parts that were not named must be skipped, because
// their members are absent in `entries` and would otherwise erase stored entries.
void PackageRegistry::commit(std::string_view id, unsigned parts, PackageEntries&& entries,
                             EditedTexts&& texts) {
  const std::string key(id);
  if (parts & kPackagePart) {
    commit_entry(state_.packages, rendered_.packages, key, std::move(entries.package),
                 std::move(texts.package));
  }
  if (parts & kConfigurationPart) {
    commit_entry(state_.configurations, rendered_.configurations, key,
                 std::move(entries.configuration), std::move(texts.configuration));
  }
  if (parts & kLogPart) {
    commit_entry(state_.logs, rendered_.logs, key, std::move(entries.log), std::move(texts.log));
  }
}

}  // namespace pelm::packages
