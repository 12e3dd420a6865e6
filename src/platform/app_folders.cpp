#include "platform/app_folders.hpp"

namespace pelm::platform {
namespace {

std::optional<std::filesystem::path> absolute_folder(const env::Environment& environment,
                                                     std::string_view name) {
  const auto value = environment.get(name);
  if (!value || value->empty()) return std::nullopt;
  std::filesystem::path folder(*value);
  if (!folder.is_absolute()) return std::nullopt;
  return folder;
}

}  // namespace

std::optional<std::filesystem::path> XdgAppFolders::local_app_data() const {
  if (auto data_home = absolute_folder(environment_, "XDG_DATA_HOME")) return data_home;
  if (auto home = absolute_folder(environment_, "HOME")) return *home / ".local" / "share";
  return std::nullopt;
}

}  // namespace pelm::platform
