/*
 * Builds the records of the two built-in packages and merges them into a registry state. A record
 * is put together from the inside out: settings go into a "contributes" object, that into a
 * manifest, and the manifest into an installed record. install_builtin_packages then brings
 * records and configuration values into the state; running it again on a filled state renews the
 * manifests but keeps the user's choices. The default values are written twice, in the manifests'
 * settings and in the default objects, so a change to one needs the same change to the other.
 */
#include "packages/builtins.hpp"

#include <utility>
#include <vector>

namespace pelm::packages {
namespace {

using json::Value;
using records::InstalledPackage;

// Our own drawings: a pale yellow letter on a dark tile, and a screen on its stand.
constexpr std::string_view kAutoGenerationIcon =
    "data:image/svg+xml,%3Csvg xmlns='http://www.w3.org/2000/svg' viewBox='0 0 64 64'%3E%3Crect "
    "width='64' height='64' rx='16' fill='%23171717'/%3E%3Cpath fill='%23f4d06f' d='M32 14l17 "
    "36h-8l-3-8H26l-3 8h-8zm-3 22h6l-3-7z'/%3E%3C/svg%3E";
// In a data URL a bare "#" would begin the fragment and cut the drawing off, so the colours of
// both icons write it as %23.
constexpr std::string_view kMangaExtractorIcon =
    "data:image/svg+xml,%3Csvg xmlns='http://www.w3.org/2000/svg' viewBox='0 0 64 64'%3E%3Crect "
    "width='64' height='64' rx='14' fill='%230f766e'/%3E%3Cpath fill='%23fffdf7' d='M15 "
    "14h34q3 0 3 3v22q0 3-3 3h-34q-3 0-3-3v-22q0-3 3-3zm1 4v20h32v-20zm14 24h4v8h8v4h-20v-4h8z'/"
    "%3E%3C/svg%3E";

// Used for the declared default and for the stored default object, so for this setting the two
// cannot drift apart.
Value capabilities_default() {
  return Value::array({"text", "multimodal", "image", "video", "tts", "music"});
}

// One configuration setting; `scope` is left out when empty.
Value setting(std::string_view type, Value default_value, std::string_view description,
              std::string_view scope = {}) {
  // Each inner pair starts with a text, so the braces make an object, even when the default value
  // is itself an array.
  Value out{{"type", type}, {"default", std::move(default_value)}, {"description", description}};
  if (!scope.empty()) out["scope"] = scope;
  return out;
}

// The version is a literal here and again in builtin(); change both together, or a record would
// name a version that its manifest does not have.
Value manifest(std::string_view id, std::string_view name, std::string_view description,
               std::string_view icon, const std::vector<std::string>& permissions,
               Value contributes) {
  return Value{
      {"schemaVersion", kPackageSchemaVersion},
      {"id", id},
      {"version", "1.0.0"},
      {"name", name},
      {"description", description},
      {"publisher", {{"id", "pelm"}, {"name", "Pelm"}}},
      {"kind", "application"},
      {"icon", icon},
      {"riskLevel", 0},
      {"runtime", "declarative"},
      {"permissions", permissions},
      {"contributes", std::move(contributes)},
  };
}

// Wraps a manifest as an installed record. The callers pass the same permission list here and to
// manifest(), so a built-in package is granted exactly what it requests. `state` and `enabled`
// come from one flag and therefore agree.
InstalledPackage builtin(std::string_view id, Value manifest_value,
                         std::vector<std::string> permissions, bool enabled,
                         const std::string& now) {
  return InstalledPackage{
      .id = std::string(id),
      .current_version = "1.0.0",
      .versions = {"1.0.0"},
      .manifest = std::move(manifest_value),
      .state = enabled ? "enabled" : "disabled",
      .enabled = enabled,
      .built_in = true,
      .installed_at = now,
      .updated_at = now,
      .source = Value{{"type", "built-in"}},
      .granted_permissions = std::move(permissions),
      .failure_reason = std::nullopt,
  };
}

// Inserts `fresh`, or refreshes a stored built-in of its id from it; an ordinary package of
// that id stays as it is.
void install_or_refresh(std::map<std::string, InstalledPackage>& packages, InstalledPackage fresh) {
  const auto found = packages.find(fresh.id);
  if (found == packages.end()) {
    // The key is a copy of its own, because `fresh` is moved into the map by the same call.
    std::string id = fresh.id;
    packages.emplace(std::move(id), std::move(fresh));
    return;
  }
  InstalledPackage& stored = found->second;
  if (!stored.built_in) return;
  // Only these five fields are renewed. An extractor that the user disabled stays disabled
  // although `fresh` says enabled, and the new time stamp in `fresh` is dropped, so a refresh does
  // not show as an update.
  stored.manifest = std::move(fresh.manifest);
  stored.current_version = std::move(fresh.current_version);
  stored.versions = std::move(fresh.versions);
  stored.source = std::move(fresh.source);
  stored.granted_permissions = std::move(fresh.granted_permissions);
}

}  // namespace

InstalledPackage builtin_auto_generation_package(const std::string& now) {
  const std::vector<std::string> permissions = {"slots.read", "runs.enqueue.auto",
                                                "events.subscribe"};
  // The defaults given here (3, 2, the capabilities, true, true) are repeated in
  // default_automation_object.
  Value properties{
      {"maxConcurrent", setting("number", 3, "同时执行的最大槽位数。", "application")},
      {"maxRetries", setting("number", 2, "单个槽位失败后的最大重试次数。", "application")},
      {"capabilities",
       setting("array", capabilities_default(), "允许自动调度的能力列表。", "application")},
      {"requireCommitted", setting("boolean", true, "只调度已显式保存的槽位。", "application")},
      {"pauseOnFailure", setting("boolean", true, "发生失败时暂停后续自动调度。", "application")},
  };
  // Value::array around an explicit Value makes each of these a list holding one object; with bare
  // braces the JSON library would have to infer list or object from the contents.
  Value contributes{
      {"commands",
       Value::array({Value{{"id", "pelm.auto-generation.toggle"}, {"title", "切换自动生成"}}})},
      {"configuration",
       Value::array({Value{{"id", "automation"},
                           {"title", "自动生成参数"},
                           {"description", "控制后台自动生成的并发、重试和准入条件。"},
                           {"properties", std::move(properties)}}})},
  };
  // The false makes a first installation start disabled, so background generation waits until it
  // is switched on.
  return builtin(
      kAutoGenerationPackageId,
      manifest(kAutoGenerationPackageId, "自动生成", "按已提交槽位和依赖就绪事件调度后台生成。",
               kAutoGenerationIcon, permissions, std::move(contributes)),
      permissions, false, now);
}

InstalledPackage builtin_manga_extractor_package(const std::string& now) {
  const std::vector<std::string> permissions = {"workbench.read", "workbench.variables.read",
                                                "workbench.variables.write"};
  // setting() has no parameters for bounds, so the range 0 to 1 is added before the setting is
  // moved into the properties.
  Value opacity = setting("number", 0.42, "对话框透明度");
  opacity["minimum"] = 0;
  opacity["maximum"] = 1;
  Value properties{
      {"tavernMangaAutoGenerateAssetImages", setting("boolean", true, "提取后自动生成资产图片")},
      {"tavernMangaAutoGenerateAssetVideos", setting("boolean", false, "提取后自动生成场景视频")},
      {"tavernMangaAutoGenerateAssetMusic", setting("boolean", false, "提取后自动生成章节音乐")},
      {"tavernMangaAutoGenerateAssetTts", setting("boolean", false, "回复后自动生成 TTS")},
      {"tavernMangaGalgameStageEnabled", setting("boolean", true, "启用全屏舞台")},
      {"tavernMangaGalgameHideSidePanel", setting("boolean", true, "启用全屏时隐藏右侧面板")},
      {"tavernMangaGalgameDialogueOpacity", std::move(opacity)},
  };
  Value contributes{
      {"configuration", Value::array({Value{{"id", "galgame-stage"},
                                            {"title", "Galgame 全屏舞台"},
                                            {"description", "角色卡工作台中的全屏舞台设置。"},
                                            {"properties", std::move(properties)}}})},
  };
  // Unlike the auto-generation package, this one starts enabled when it is first installed.
  return builtin(kMangaExtractorPackageId,
                 manifest(kMangaExtractorPackageId, "酒馆 STEV · Galgame 全屏舞台",
                          "兼容 SillyTavern 角色卡，并为角色卡工作台提供 Galgame 全屏舞台。",
                          kMangaExtractorIcon, permissions, std::move(contributes)),
                 permissions, true, now);
}

Value default_automation_object() {
  return Value{
      {"maxConcurrent", 3},
      {"maxRetries", 2},
      {"capabilities", capabilities_default()},
      {"requireCommitted", true},
      {"pauseOnFailure", true},
  };
}

// Holds one value for each setting declared in the extractor's manifest. A setting added to both
// places also reaches registries that are already filled, through the completion in
// install_builtin_packages.
Value default_manga_extractor_values() {
  return Value{
      {"tavernMangaGalgameStageEnabled", true},      {"tavernMangaGalgameHideSidePanel", true},
      {"tavernMangaGalgameDialogueOpacity", 0.42},   {"tavernMangaAutoGenerateAssetImages", true},
      {"tavernMangaAutoGenerateAssetVideos", false}, {"tavernMangaAutoGenerateAssetMusic", false},
      {"tavernMangaAutoGenerateAssetTts", false},
  };
}

// An existing entry is returned untouched, whatever JSON value it holds. The reference points into
// the map and stays valid while other entries are added, until this entry is erased.
const Value& default_automation_values(std::map<std::string, Value>& configurations) {
  return configurations
      .try_emplace(std::string(kAutoGenerationPackageId), default_automation_object())
      .first->second;
}

void install_builtin_packages(records::RegistryState& state, const std::string& now) {
  install_or_refresh(state.packages, builtin_auto_generation_package(now));
  // Called for its side effect of storing the defaults; the returned reference is not needed.
  default_automation_values(state.configurations);

  install_or_refresh(state.packages, builtin_manga_extractor_package(now));
  const auto [slot, inserted] = state.configurations.try_emplace(
      std::string(kMangaExtractorPackageId), default_manga_extractor_values());
  // Freshly inserted defaults are already complete. A stored value that is not an object is left
  // alone, since members cannot be added to it by name.
  if (!inserted && slot->second.is_object()) {
    // A named object, because items() only refers to it; a temporary would be gone before the loop
    // ran.
    const Value defaults = default_manga_extractor_values();
    for (const auto& [name, value] : defaults.items()) {
      // A member that is present wins, even when it is null. Stored values with only an opacity of
      // 0.8 keep the 0.8 and gain the six other defaults.
      if (!slot->second.contains(name)) slot->second[name] = value;
    }
  }
}

}  // namespace pelm::packages
