/*
 * Remembers where a TripoSR package lies, finds its parts, and either starts its launcher or runs
 * its script to make a mesh. The one thing kept between calls is the package path in the manual
 * root file; launcher, interpreter and script are looked up anew by each operation that needs
 * them. Detection and launch write that file, while status and generation only read it, so a
 * package has to be detected or launched before generation can find it. Generation learns its
 * result by listing the run's output folder once the script has ended.
 */
#include "shell/triposr.hpp"

#include <unistd.h>

#include <algorithm>
#include <span>
#include <system_error>
#include <utility>
#include <vector>

#include "base/ascii.hpp"
#include "base/files.hpp"
#include "base/ids.hpp"
#include "base/utf8.hpp"
#include "json/json.hpp"
#include "process/process.hpp"

namespace pelm::shell {

namespace fs = std::filesystem;

namespace {

// `manual-root.txt` holds one path; anything much longer is not ours.
constexpr std::size_t kManualRootMaxBytes = 64 * 1024;

#ifdef _WIN32
constexpr std::span<const std::string_view> kLaunchers = kTriposrWindowsLaunchers;
constexpr std::span<const std::string_view> kPythons = kTriposrWindowsPythons;
#else
constexpr std::span<const std::string_view> kLaunchers = kTriposrLinuxLaunchers;
constexpr std::span<const std::string_view> kPythons = kTriposrLinuxPythons;
#endif

// The `error_code` overload turns a path that cannot be examined into "no folder" instead of an
// exception.
bool is_existing_folder(const fs::path& path) {
  std::error_code ec;
  return !path.empty() && fs::is_directory(path, ec);
}

std::optional<fs::path> first_existing_file(const fs::path& folder,
                                            std::span<const std::string_view> candidates) {
  for (const std::string_view candidate : candidates) {
    fs::path path = folder / fs::path(candidate);
    std::error_code ec;
    // Follows symbolic links, so the linked interpreter of a virtual environment counts as a file.
    // An error on one candidate just moves on to the next.
    if (fs::is_regular_file(path, ec)) return path;
  }
  return std::nullopt;
}

json::Value path_or_null(const std::optional<fs::path>& path) {
  // A path's native bytes need not be UTF-8, but JSON text must be, so the reported path can
  // differ from the real one in such bytes.
  return path ? json::Value(utf8::decode_lossy(path->native())) : json::Value(nullptr);
}

// The detection steps shared by `tripo.detect` and `tripo.launch`: the package folder, which
// holds a launcher, stored.
struct DetectedPackage {
  fs::path root;
  fs::path launcher;
};

Result<DetectedPackage> detect_and_store(const fs::path& data_folder,
                                         const std::optional<std::string>& given) {
  // A given folder that does not exist falls back to the stored one, so this fails only when
  // neither can be used.
  auto root = resolve_triposr_root(data_folder, given);
  if (!root) return fail(std::string(kTriposrPackagePathRequired));
  auto launcher = find_triposr_launcher(*root);
  if (!launcher) return fail(std::string(kTriposrLauncherNotFound));
  // Saved only after a launcher was found, so a folder without one does not replace a stored
  // package.
  if (auto saved = save_triposr_manual_root(data_folder, *root); !saved) {
    return fail_from(saved);
  }
  return DetectedPackage{std::move(*root), std::move(*launcher)};
}

// The first regular file directly in `folder` whose extension is "obj" in any letter case,
// taking names in byte order so that the answer does not depend on the file system.
Result<std::optional<fs::path>> first_mesh_in(const fs::path& folder) {
  // `ec` belongs to the listing and ends it. The type check has its own `type_ec`, so one entry
  // that cannot be examined is skipped without stopping the rest.
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  std::vector<fs::path> meshes;
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path& entry = it->path();
    std::error_code type_ec;
    // `extension()` includes the dot: "mesh.OBJ" matches, while a file named just ".obj" has no
    // extension and does not.
    if (ascii::equals_ignoring_case(entry.extension().native(), ".obj") &&
        fs::is_regular_file(entry, type_ec)) {
      meshes.push_back(entry);
    }
  }
  // A listing that broke off is an error even if meshes were already seen, because an earlier name
  // might be among the unread ones.
  if (ec) return fail(system_error(kTriposrOutputListFailed, folder, ec));
  if (meshes.empty()) return std::optional<fs::path>();
  // Byte order puts capitals first: of "a.obj" and "B.obj", "B.obj" is taken.
  return std::optional<fs::path>(*std::min_element(meshes.begin(), meshes.end()));
}

}  // namespace

json::Value to_json(const TriposrStatus& status) {
  json::Value out = json::Value::object();
  out["installed"] = status.installed();
  // Carries the same value as "installed": a known folder with a launcher in it. Whether a mesh
  // can be generated is told by "generationSupported".
  out["ready"] = status.installed();
  out["manualSetup"] = true;
  out["runtimeVersion"] = std::string(kTriposrRuntimeVersion);
  out["setupUrl"] = std::string(kTriposrSetupUrl);
  out["root"] = path_or_null(status.root);
  out["launcher"] = path_or_null(status.launcher);
  out["python"] = path_or_null(status.python);
  out["source"] = path_or_null(status.source);
  out["generationSupported"] = status.generation_supported();
  out["requiresNvidiaDriver"] = true;
  out["model"] = std::string(kTriposrModel);
  if (status.launched) out["launched"] = true;
  return out;
}

json::Value to_json(const TriposrMesh& mesh) {
  json::Value out = json::Value::object();
  out["path"] = utf8::decode_lossy(mesh.path.native());
  return out;
}

fs::path triposr_config_dir(const fs::path& data_folder) {
  return data_folder / fs::path(kTriposrConfigFolder);
}

std::optional<fs::path> load_triposr_manual_root(const fs::path& data_folder) {
  auto text = files::read_file(triposr_config_dir(data_folder) / fs::path(kTriposrManualRootFile),
                               kManualRootMaxBytes);
  if (!text || !utf8::is_valid(*text)) return std::nullopt;
  // Trimming lets a file edited by hand end in a line break: "/opt/tsr\n" names "/opt/tsr".
  fs::path root(std::string(utf8::trim(*text)));
  if (!is_existing_folder(root)) return std::nullopt;
  return root;
}

Result<void> save_triposr_manual_root(const fs::path& data_folder, const fs::path& package_folder) {
  const fs::path folder = triposr_config_dir(data_folder);
  // The folder has to exist before the file is written into it; on a first run it does not.
  if (auto created = files::create_folders(folder); !created) {
    return fail(Error(std::string(kTriposrConfigCreateFailed), created.error()));
  }
  auto written =
      files::write_file_atomic(folder / fs::path(kTriposrManualRootFile), package_folder.native());
  if (!written) return fail(Error(std::string(kTriposrConfigWriteFailed), written.error()));
  return {};
}

std::optional<fs::path> resolve_triposr_root(const fs::path& data_folder,
                                             const std::optional<std::string>& given) {
  // Checked against the disk only; neither this choice nor the fallback stores anything.
  if (given && is_existing_folder(fs::path(*given))) return fs::path(*given);
  return load_triposr_manual_root(data_folder);
}

std::optional<fs::path> find_triposr_launcher(const fs::path& package_folder) {
  return first_existing_file(package_folder, kLaunchers);
}

std::optional<fs::path> find_triposr_python(const fs::path& package_folder) {
  return first_existing_file(package_folder, kPythons);
}

std::optional<fs::path> find_triposr_run_script(const fs::path& package_folder) {
  return first_existing_file(package_folder, kTriposrRunScripts);
}

TriposrStatus triposr_status(const fs::path& data_folder) {
  TriposrStatus status;
  status.root = load_triposr_manual_root(data_folder);
  // Without a stored folder the other paths stay empty, so both `installed` and
  // `generation_supported` answer false.
  if (status.root) {
    status.launcher = find_triposr_launcher(*status.root);
    status.python = find_triposr_python(*status.root);
    status.source = find_triposr_run_script(*status.root);
  }
  return status;
}

Result<TriposrStatus> detect_triposr_package(const fs::path& data_folder,
                                             const std::optional<std::string>& given) {
  auto detected = detect_and_store(data_folder, given);
  if (!detected) return fail_from(detected);
  // Read back through the stored file, so the answer is what a later status call would find.
  return triposr_status(data_folder);
}

Result<TriposrStatus> launch_triposr(process::DetachedLauncher& launcher,
                                     const fs::path& data_folder,
                                     const std::optional<std::string>& given,
                                     const env::Environment::Variables& environment) {
  // Stores the folder before anything is started, so a launcher that fails to start still leaves
  // its package remembered.
  auto detected = detect_and_store(data_folder, given);
  if (!detected) return fail_from(detected);

  process::Command command;
  // A package unpacked from an archive may have lost the execute bit of its launcher; the
  // launcher is a shell script, so /bin/sh runs it then.
  if (::access(detected->launcher.c_str(), X_OK) == 0) {
    command.program = detected->launcher;
  } else {
    command.program = "/bin/sh";
    command.arguments = {detected->launcher.string()};
  }
  // Lets the launcher reach the package's files by relative paths, wherever the application itself
  // was started.
  command.working_folder = detected->root;
  command.environment = environment;
  if (auto started = launcher.launch(command); !started) {
    return fail(Error(std::string(kTriposrLauncherSpawnFailed), started.error()));
  }

  TriposrStatus status = triposr_status(data_folder);
  status.launched = true;
  return status;
}

// The parameters are taken by value because the coroutine outlives the call that creates it:
// references could dangle once it suspends.
boost::asio::awaitable<Result<TriposrMesh>> generate_triposr_mesh(
    fs::path data_folder, fs::path input, env::Environment::Variables environment) {
  const auto root = load_triposr_manual_root(data_folder);
  if (!root) co_return fail(std::string(kTriposrNotDetected));
  auto python = find_triposr_python(*root);
  if (!python) co_return fail(std::string(kTriposrPythonNotFound));
  auto script = find_triposr_run_script(*root);
  if (!script) co_return fail(std::string(kTriposrRunScriptNotFound));
  std::error_code ec;
  // The last check before the disk is touched: a failure up to here leaves no empty run folder in
  // the package.
  if (!fs::is_regular_file(input, ec)) co_return fail(std::string(kTriposrInputNotFound));

  // A fresh folder per run: the mesh found there is this run's, whatever ran before or beside.
  const fs::path output = *root / fs::path(kTriposrOutputsFolder) / ("run-" + ids::uuid_v4());
  if (auto created = files::create_folders(output); !created) {
    co_return fail(Error(std::string(kTriposrOutputCreateFailed), created.error()));
  }

  process::Command command;
  command.program = *python;
  // Each path is an argument of its own, so spaces or quotes in it need no escaping.
  command.arguments = {script->string(), input.string(), "--output-dir", output.string()};
  // With "app/run.py" this is the package's "app" folder, with "run.py" the package folder itself.
  command.working_folder = script->has_parent_path() ? script->parent_path() : *root;
  command.environment = std::move(environment);
  process::RunOptions options;  // no time limit: a generation takes what it takes
  auto outcome = co_await process::run(std::move(command), std::move(options));
  // An error here means that the script could not be run; a script that ran and failed is handled
  // by the next check.
  if (!outcome) co_return fail(Error(std::string(kTriposrGenerateSpawnFailed), outcome.error()));
  // The signal is tested as well as the exit code, so a script that was killed counts as failed.
  if (outcome->term_signal != 0 || outcome->exit_code != 0) {
    co_return fail(std::string(kTriposrGenerateFailed) + ":" +
                   utf8::decode_lossy(outcome->error_output));
  }

  auto mesh = first_mesh_in(output);
  if (!mesh) co_return fail_from(mesh);
  // `mesh` has two layers: an error means that the folder could not be listed, an empty optional
  // that the script succeeded without leaving a mesh.
  if (!*mesh) co_return fail(std::string(kTriposrOutputMissing));
  co_return TriposrMesh{std::move(**mesh)};
}

}  // namespace pelm::shell
