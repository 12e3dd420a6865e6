#pragma once
// The two packages every registry holds: the auto-generation package and the manga extractor,
// with their manifests and default configuration values.

#include <map>
#include <string>
#include <string_view>

#include "json/json.hpp"
#include "records/packages.hpp"

namespace pelm::packages {

inline constexpr std::string_view kAutoGenerationPackageId = "pelm.auto-generation";
inline constexpr std::string_view kMangaExtractorPackageId = "silly-tavern-manga-extractor";
inline constexpr std::string_view kPackageSchemaVersion = "pelm.package.v1";

// The built-in records, stamped `now` (installed and updated alike).
records::InstalledPackage builtin_auto_generation_package(const std::string& now);
records::InstalledPackage builtin_manga_extractor_package(const std::string& now);

// The default configuration values of each built-in package.
json::Value default_automation_object();
json::Value default_manga_extractor_values();

// The stored configuration of the auto-generation package; the default object is stored first
// when there is none.
const json::Value& default_automation_values(std::map<std::string, json::Value>& configurations);

// Installs or refreshes both built-in packages in `state` and completes their configurations:
// a stored built-in keeps its state, enabled flag, times and failure reason and takes the
// current manifest, versions, source and permissions; a package of the same id that is not
// built in is left alone. The auto-generation configuration is stored only when missing; the
// extractor's gains the default members it lacks when it is an object.
void install_builtin_packages(records::RegistryState& state, const std::string& now);

}  // namespace pelm::packages
