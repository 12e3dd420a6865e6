#pragma once
// The TripoSR launcher: a TripoSR package (the stabilityai/TripoSR image-to-3D model, unpacked
// by the user in a folder of their choice) is remembered in `manual-root.txt`, detected by the
// files it holds, started through its own launcher, and used to turn an image into a mesh by
// running its Python run script directly (no shell sees any path).
//
// Every operation takes the application data folder; nothing here reads the real home folder.
// Thread safety: free functions without shared state. Operations on the same data folder may
// run at once; the last save of `manual-root.txt` wins. Two generations never share an output
// folder: each run gets a fresh one.

#include <boost/asio/awaitable.hpp>

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/env.hpp"
#include "base/error.hpp"
#include "json/value_fwd.hpp"

namespace pelm::process {
class DetachedLauncher;
}  // namespace pelm::process

namespace pelm::shell {

// Failure codes. The config codes carry the system's error as their cause.
inline constexpr std::string_view kTriposrConfigCreateFailed = "triposr_config_create_failed";
inline constexpr std::string_view kTriposrConfigWriteFailed = "triposr_config_write_failed";
inline constexpr std::string_view kTriposrPackagePathRequired = "triposr_package_path_required";
inline constexpr std::string_view kTriposrLauncherNotFound = "triposr_launcher_not_found";
inline constexpr std::string_view kTriposrLauncherSpawnFailed = "triposr_launcher_spawn_failed";
inline constexpr std::string_view kTriposrNotDetected = "triposr_not_detected";
inline constexpr std::string_view kTriposrPythonNotFound = "triposr_python_not_found";
inline constexpr std::string_view kTriposrRunScriptNotFound = "triposr_run_script_not_found";
inline constexpr std::string_view kTriposrInputNotFound = "triposr_input_not_found";
inline constexpr std::string_view kTriposrOutputCreateFailed = "triposr_output_create_failed";
inline constexpr std::string_view kTriposrGenerateSpawnFailed = "triposr_generate_spawn_failed";
// Followed by ":" and the script's standard error.
inline constexpr std::string_view kTriposrGenerateFailed = "triposr_generate_failed";
inline constexpr std::string_view kTriposrOutputMissing = "triposr_output_missing";
// :<output folder>, the system's error as the cause.
inline constexpr std::string_view kTriposrOutputListFailed = "triposr_output_list_failed";

// Constant members of the status record.
inline constexpr std::string_view kTriposrRuntimeVersion = "triposr-manual-package-2026-01";
inline constexpr std::string_view kTriposrModel = "stabilityai/TripoSR";
// The page that offers the package for download (a build setting: any page that offers it).
inline constexpr std::string_view kTriposrSetupUrl =
    "https://pan.example.com/s/1pelmTripoSRPackage2026?pwd=tsr26";

// The folder in the application data folder that holds `manual-root.txt`.
inline constexpr std::string_view kTriposrConfigFolder = "triposr";
inline constexpr std::string_view kTriposrManualRootFile = "manual-root.txt";
// Generation writes under this folder of the package, one fresh folder per run.
inline constexpr std::string_view kTriposrOutputsFolder = "outputs";

// What is looked for in a package folder, in order; the first existing file wins. Each
// candidate is joined to the package folder as written.
inline constexpr std::array<std::string_view, 5> kTriposrWindowsLaunchers = {
    "启动.bat", "启动器.bat", "run.bat", "launch.bat", "start.bat"};
inline constexpr std::array<std::string_view, 4> kTriposrWindowsPythons = {
    "venv/Scripts/python.exe", ".venv/Scripts/python.exe", "python/python.exe", "python.exe"};
inline constexpr std::array<std::string_view, 5> kTriposrLinuxLaunchers = {
    "启动.sh", "启动器.sh", "run.sh", "launch.sh", "start.sh"};
inline constexpr std::array<std::string_view, 3> kTriposrLinuxPythons = {
    "venv/bin/python", ".venv/bin/python", "python/bin/python3"};
inline constexpr std::array<std::string_view, 4> kTriposrRunScripts = {
    "app/run.py", "run.py", "TripoSR/run.py", "TripoSR-main/run.py"};

// The answer of `tripo.status`, `tripo.detect` and `tripo.launch`.
struct TriposrStatus {
  std::optional<std::filesystem::path> root{};      // the package folder, when one is stored
  std::optional<std::filesystem::path> launcher{};  // the launcher found in it
  std::optional<std::filesystem::path> python{};    // the Python interpreter found in it
  std::optional<std::filesystem::path> source{};    // the run script found in it
  bool launched = false;                            // written only when true (`tripo.launch`)

  // A package folder is known and holds a launcher.
  bool installed() const { return root.has_value() && launcher.has_value(); }
  // An interpreter and a run script were both found.
  bool generation_supported() const { return python.has_value() && source.has_value(); }
};

// The JSON object of the status, with the constant members; absent paths are null.
json::Value to_json(const TriposrStatus& status);

// The answer of `tripo.generate`: the mesh file the run left.
struct TriposrMesh {
  std::filesystem::path path;
};
// {"path": ...}
json::Value to_json(const TriposrMesh& mesh);

// `data_folder`/triposr.
std::filesystem::path triposr_config_dir(const std::filesystem::path& data_folder);

// The stored package folder: the trimmed content of `manual-root.txt` when it names an existing
// folder; none when the file is missing or unreadable or the folder is gone.
std::optional<std::filesystem::path> load_triposr_manual_root(
    const std::filesystem::path& data_folder);

// Stores `package_folder` as the whole content of `manual-root.txt`. Fails with
// "triposr_config_create_failed" or "triposr_config_write_failed", the system's error as the
// cause.
Result<void> save_triposr_manual_root(const std::filesystem::path& data_folder,
                                      const std::filesystem::path& package_folder);

// `given` (as written, untrimmed) when it names an existing folder, else the stored folder.
std::optional<std::filesystem::path> resolve_triposr_root(const std::filesystem::path& data_folder,
                                                          const std::optional<std::string>& given);

// The first candidate of this build's table that is an existing file in `package_folder`.
std::optional<std::filesystem::path> find_triposr_launcher(
    const std::filesystem::path& package_folder);
std::optional<std::filesystem::path> find_triposr_python(
    const std::filesystem::path& package_folder);
std::optional<std::filesystem::path> find_triposr_run_script(
    const std::filesystem::path& package_folder);

// The status of the stored package folder (a folder given to a command is not consulted).
TriposrStatus triposr_status(const std::filesystem::path& data_folder);

// Resolves the package folder, requires a launcher in it, stores it and answers its status.
// Fails with "triposr_package_path_required", "triposr_launcher_not_found" or a save error;
// nothing is stored then.
Result<TriposrStatus> detect_triposr_package(const std::filesystem::path& data_folder,
                                             const std::optional<std::string>& given);

// Detects as above, then starts the launcher through `launcher` without waiting for it: in a
// session of its own, standard streams on /dev/null, the package folder as its working folder,
// `environment` (less our secrets) as its environment. A launcher without execute permission
// is run by /bin/sh. Answers the status with `launched` set. Fails with the detection's errors,
// or "triposr_launcher_spawn_failed" (the cause says why) after the folder was stored.
Result<TriposrStatus> launch_triposr(process::DetachedLauncher& launcher,
                                     const std::filesystem::path& data_folder,
                                     const std::optional<std::string>& given,
                                     const env::Environment::Variables& environment);

// Runs the stored package's interpreter on its run script:
//   <python> <run script> <input> --output-dir <fresh folder under outputs/>
// in the run script's folder with `environment` (less our secrets), without a time limit, and
// answers the first file (by name) with the extension "obj" in any letter case directly in that
// fresh folder. Fails with "triposr_not_detected", "triposr_python_not_found",
// "triposr_run_script_not_found", "triposr_input_not_found", "triposr_output_create_failed",
// "triposr_generate_spawn_failed" (the cause says why), "triposr_generate_failed:<standard
// error, as UTF-8, untrimmed>", "triposr_output_list_failed:<folder>" or
// "triposr_output_missing". A failed run leaves what it wrote in its folder.
// Cancelling the awaiting coroutine kills the script and its children.
boost::asio::awaitable<Result<TriposrMesh>> generate_triposr_mesh(
    std::filesystem::path data_folder, std::filesystem::path input,
    env::Environment::Variables environment);

}  // namespace pelm::shell
