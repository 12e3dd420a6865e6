#pragma once
// The application's built-in configuration: identity, the declared window, the security
// settings, the access granted to windows, the updater settings, the default window icon and
// the package information. Every value is fixed at build time; nothing is read from disk.
//
// Thread safety: constants and pure functions only.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "base/error.hpp"
#include "platform/updater.hpp"

namespace pelm::shell {

inline constexpr std::string_view kProductName = "PelmAI";
inline constexpr std::string_view kAppVersion = "0.2.4";
inline constexpr std::string_view kAppIdentifier = "com.pelm.workbench";

inline constexpr std::string_view kPackageName = "pelm-desktop";
inline constexpr std::string_view kPackageDescription =
    "PelmAI canvas workbench: a native GTK/WebKitGTK shell around a WebGPU/WebGL web interface";

inline constexpr std::string_view kDevServerUrl = "http://127.0.0.1:4310/";
inline constexpr std::string_view kFrontendDist = "../../web/dist";
inline constexpr std::string_view kBundleIcon = "icons/icon.ico";

inline constexpr std::string_view kMainWindowLabel = "main";

struct WindowSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The settings of the one window that the application declares; the rest of its behaviour
// (shadow, maximising, minimising, closing, focus, dropping files on the page) is the toolkit's
// default.
struct WindowConfig {
  std::string_view label;
  std::string_view page;  // embedded page shown in the window
  std::string_view title;
  WindowSize size;
  WindowSize min_size;
  bool centered = false;
  bool visible = false;
  bool decorations = false;
  bool resizable = false;
};

// The main window: created hidden at start-up, shown by the setup hook; it has no system frame
// (the window commands drag, minimise, maximise and close it).
inline constexpr WindowConfig kMainWindow{
    .label = kMainWindowLabel,
    .page = "index.html",
    .title = "PelmAI Canvas Workbench",
    .size = {1440, 920},
    .min_size = {1080, 680},
    .centered = true,
    .visible = false,
    .decorations = false,
    .resizable = true,
};

// The content security policy of every page. The pages may read local files through the asset
// scheme (connect-src asset:): the webview's media player cannot stream from it, so audio and
// video play from the bytes fetched through it.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; connect-src 'self' ipc: http://ipc.localhost http://127.0.0.1:* "
    "http://localhost:* ws://127.0.0.1:* ws://localhost:* https: wss: asset:; img-src 'self' "
    "asset: "
    "http://asset.localhost https://asset.localhost http://127.0.0.1:* http://localhost:* https: "
    "data: blob:; media-src 'self' asset: http://asset.localhost https://asset.localhost "
    "http://127.0.0.1:* http://localhost:* https: data: blob:; font-src 'self' data:; style-src "
    "'self' 'unsafe-inline' blob:; script-src 'self' blob:; worker-src 'self' blob:;";

// The asset protocol's scope: allowed path patterns; nothing is denied.
inline constexpr std::array<std::string_view, 2> kAssetProtocolAllow = {"$APPLOCALDATA/**", "**"};

// Window label patterns ("*" matches any run of characters) that are granted the operations
// below, and those operations: the one the program asks about.
inline constexpr std::array<std::string_view, 2> kGrantedWindowLabels = {"main",
                                                                         "project-canvas-*"};
inline constexpr std::array<std::string_view, 1> kGrantedWindowOperations = {"event.listen"};

// Whether `label` matches the label pattern `pattern`.
bool label_matches(std::string_view pattern, std::string_view label);
// Whether a window labelled `label` may call the framework operation `operation`. The program
// asks it for "event.listen" to decide which windows hear events.
bool window_may_call(std::string_view label, std::string_view operation);

// The updater's plugin settings.
// The updater fetches over https only, the certificate and host name checked; nothing here
// loosens that.
struct UpdaterSettings {
  std::array<std::string_view, 1> endpoints;
  std::string_view pubkey;
};

// The key of a build without an update host of its own.
inline constexpr std::string_view kPlaceholderUpdaterKey =
    "UPDATE-SIGNING-PUBLIC-KEY-PLACEHOLDER-NOT-A-KEY-00";

// The update host and key are placeholders: the host lies in a reserved domain that never
// resolves and the key is not a key, so no check is made (updates_not_configured) until a
// release build puts real values here.
inline constexpr UpdaterSettings kUpdaterSettings{
    .endpoints = {"https://updates.pelm.invalid/pelm/{{target}}/{{arch}}/{{current_version}}"},
    .pubkey = kPlaceholderUpdaterKey,
};

// The updater configuration that the update commands prepare an updater from: the settings
// above, the running version and is_newer_version; not configured with the placeholder key.
platform::UpdaterConfig updater_config(const UpdaterSettings& settings = kUpdaterSettings);

// The default window icon (also the tray icon): 16 by 16 pixels, 8-bit RGBA, row by row.
inline constexpr std::size_t kIconSide = 16;
std::span<const std::uint8_t, kIconSide * kIconSide * 4> default_window_icon();

// Checks the built-in values: the version parses as a semantic version, the development server
// URL as an http URL with a host, every window label pattern as a pattern. A failure is a
// defect of the build.
Result<void> validate_app_config();

}  // namespace pelm::shell
