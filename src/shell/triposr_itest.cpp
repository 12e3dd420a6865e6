/*
 * Exercises the TripoSR package functions against real temporary folders and real child processes.
 * A base fixture supplies a fresh data folder and package folder; tests put marker files into the
 * package, call the functions and compare the answers with the disk. A derived fixture puts a
 * shell script in place of the Python interpreter, so that a generation runs end to end and leaves
 * a record of its arguments. The path kept in triposr/manual-root.txt under the data folder links
 * the calls: detection and launch store it, and status and generation start from it.
 */
#include "shell/triposr.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/files.hpp"
#include "json/json.hpp"
#include "net/runtime.hpp"
#include "process/process.hpp"
#include "process/test_support.hpp"

namespace pelm::shell {
namespace {

namespace fs = std::filesystem;
using process::testing::TempFolder;

// The test scripts call tools such as readlink, cut and sleep by name, so the children need a PATH
// even in this otherwise empty environment.
env::Environment::Variables child_environment() {
  return {{"PATH", "/usr/bin:/bin"}};
}

// Splits at newlines without adding an empty line for a final one: "a\n\nb\n" gives "a", "", "b",
// and empty text gives no lines at all.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < text.size();) {
    const auto end = text.find('\n', at);
    // Without a further newline, end is npos and the count is huge; substr cuts it down to the
    // rest of the text.
    lines.push_back(text.substr(at, end - at));
    at = end == std::string::npos ? text.size() : end + 1;
  }
  return lines;
}

// Waits (up to about 10 s) for a file that a detached child writes.
bool wait_for_file(const fs::path& file) {
  for (int i = 0; i < 1000; ++i) {
    if (fs::exists(file)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// A data folder and a package folder, both fresh per test.
class TriposrPackageTest : public ::testing::Test {
 protected:
  fs::path data() const { return data_.path(); }
  fs::path package() const { return package_.path(); }
  // Answers the raw content, so that a comparison also catches a stray newline or blank.
  std::string stored() const { return data_.read("triposr/manual-root.txt"); }
  // Writes the file directly, past the code under test, so a test can plant padding or broken
  // bytes that a save would not produce.
  void store(const std::string& content) const { data_.put("triposr/manual-root.txt", content); }

  TempFolder data_;
  TempFolder package_;
};

TEST_F(TriposrPackageTest, StatusWithoutStoredFolderReportsNothingInstalled) {
  EXPECT_EQ(triposr_status(data()).root, std::nullopt);
  // Comparing the whole JSON text with that of a default status covers every member at once.
  EXPECT_EQ(json::write(to_json(triposr_status(data()))), json::write(to_json(TriposrStatus{})));
}

TEST_F(TriposrPackageTest, DetectStoresTheFolderAndAnswersItsStatus) {
  // An empty file is enough: detection looks for a launcher by name and does not care about its
  // content.
  package_.put("run.sh", "");
  auto status = detect_triposr_package(data(), package().string());
  ASSERT_TRUE(status) << status.error().diagnostic();
  EXPECT_EQ(stored(), package().string());  // the path alone, no newline
  const auto value = to_json(*status);
  EXPECT_EQ(value["installed"], true);
  EXPECT_EQ(value["ready"], true);
  EXPECT_EQ(value["generationSupported"], false);
  EXPECT_EQ(value["root"], package().string());
  EXPECT_EQ(value["launcher"], (package() / "run.sh").string());
  EXPECT_TRUE(value["python"].is_null());
  // Detection starts nothing, and the member is then left out rather than written as false.
  EXPECT_FALSE(value.contains("launched"));
  // The status reads the stored folder from now on.
  EXPECT_EQ(json::write(to_json(triposr_status(data()))), json::write(value));
}

TEST_F(TriposrPackageTest, DetectRefusesWithoutStoringAnything) {
  // A Python interpreter does not make up for the launcher: the folder exists, yet detection must
  // refuse it.
  TempFolder without_launcher;
  without_launcher.put("run.bat", "");  // another system's launcher
  without_launcher.put("venv/bin/python", "");
  struct Case {
    std::optional<std::string> given;
    std::string_view code;
  };
  const Case cases[] = {
      {without_launcher.path().string(), kTriposrLauncherNotFound},
      {(package() / "missing").string(), kTriposrPackagePathRequired},
      {std::nullopt, kTriposrPackagePathRequired},
      // The given folder is not trimmed.
      {package().string() + " ", kTriposrPackagePathRequired},
  };
  // With a launcher in place, the last case can fail only because of its trailing blank, which
  // makes the path name a folder that does not exist. Nothing is stored yet, so no case can fall
  // back to an earlier folder.
  package_.put("run.sh", "");
  for (const auto& c : cases) {
    auto status = detect_triposr_package(data(), c.given);
    ASSERT_FALSE(status) << c.given.value_or("(none)");
    EXPECT_EQ(status.error().message(), c.code);
    // Not even the parent folder may appear, so every refusal has to come before the first write.
    EXPECT_FALSE(fs::exists(data() / "triposr"));
  }
}

TEST_F(TriposrPackageTest, DetectFallsBackToTheStoredFolder) {
  package_.put("start.sh", "");
  store(package().string());
  // A given path that names no folder and no path at all must behave alike: both end at the stored
  // folder.
  for (const std::optional<std::string>& given :
       {std::optional<std::string>((data() / "gone").string()), std::optional<std::string>()}) {
    auto status = detect_triposr_package(data(), given);
    ASSERT_TRUE(status) << status.error().diagnostic();
    EXPECT_EQ(status->root, package());
    EXPECT_EQ(status->launcher, package() / "start.sh");
  }
}

// Each case creates several candidates and names the one that must win, mostly listed last so that
// creation order cannot explain the result. A finder with no expected name must find nothing,
// which also proves that the three tables do not mix. Windows names such as python.exe lose to
// python/bin/python3 here, and app/run.py wins over run.py, which wins over TripoSR/run.py.
TEST_F(TriposrPackageTest, FindsTheFirstCandidateInTableOrder) {
  struct Case {
    std::vector<std::string> files;
    std::optional<std::string> launcher, python, source;
  };
  const std::vector<Case> cases = {
      {{"start.sh", "run.sh", "启动器.sh", "启动.sh"}, "启动.sh", {}, {}},
      {{"start.sh", "launch.sh"}, "launch.sh", {}, {}},
      {{"python/bin/python3", ".venv/bin/python", "venv/bin/python"}, {}, "venv/bin/python", {}},
      {{"python/bin/python3", ".venv/bin/python"}, {}, ".venv/bin/python", {}},
      {{"python/bin/python3", "python.exe", "venv/Scripts/python.exe"},
       {},
       "python/bin/python3",
       {}},
      {{"TripoSR-main/run.py", "TripoSR/run.py", "run.py"}, {}, {}, "run.py"},
      {{"TripoSR-main/run.py", "TripoSR/run.py"}, {}, {}, "TripoSR/run.py"},
      {{"app/run.py", "run.py"}, {}, {}, "app/run.py"},
  };
  for (const auto& c : cases) {
    // A new folder for each case, because a file left from an earlier case could win in a later
    // one.
    TempFolder folder;
    for (const auto& file : c.files)
      folder.put(file, "");
    // Turns the expected relative name into the full path a finder answers, and keeps "none" as
    // none.
    auto in_folder = [&](const std::optional<std::string>& relative) {
      return relative ? std::optional<fs::path>(folder.path() / *relative) : std::nullopt;
    };
    EXPECT_EQ(find_triposr_launcher(folder.path()), in_folder(c.launcher)) << c.files[0];
    EXPECT_EQ(find_triposr_python(folder.path()), in_folder(c.python)) << c.files[0];
    EXPECT_EQ(find_triposr_run_script(folder.path()), in_folder(c.source)) << c.files[0];
  }
  // A folder of a candidate's name is no file.
  TempFolder folder;
  fs::create_directories(folder.path() / "run.sh");
  EXPECT_EQ(find_triposr_launcher(folder.path()), std::nullopt);
}

TEST_F(TriposrPackageTest, StoredFolderIsTrimmedAndForgottenOnceDeleted) {
  TempFolder blank_named;
  // The name has blanks inside, so a load that cut at the first blank, or removed them all, would
  // miss the folder.
  const fs::path root = blank_named.path() / "Tripo SR package";
  fs::create_directories(root);
  // Only the stored text is trimmed, here of blanks, a tab and a CRLF; a path given to detection
  // is taken as it is.
  store(" \t" + root.string() + "\r\n ");
  EXPECT_EQ(load_triposr_manual_root(data()), root);
  EXPECT_EQ(triposr_status(data()).root, root);

  // The stored text stays in its file; the load must notice by itself that the folder is gone and
  // answer none.
  fs::remove_all(root);
  EXPECT_EQ(load_triposr_manual_root(data()), std::nullopt);
  EXPECT_EQ(json::write(to_json(triposr_status(data()))), json::write(to_json(TriposrStatus{})));

  store("\xff\xfe");  // not UTF-8
  EXPECT_EQ(load_triposr_manual_root(data()), std::nullopt);
}

TEST_F(TriposrPackageTest, SaveFailuresCarryTheSystemErrorAsCause) {
  package_.put("run.sh", "");
  // Both obstacles come from the kind of file in the way and not from permissions, so they also
  // hold when the tests run as root. Here a plain file occupies the name of the folder to create.
  TempFolder blocked_create;
  blocked_create.put("triposr", "a file where the folder belongs");
  TempFolder blocked_write;
  // The target name is itself a folder with content, so it can neither be opened for writing nor
  // be replaced by renaming a file over it.
  fs::create_directories(blocked_write.path() / "triposr" / "manual-root.txt" / "inner");
  struct Case {
    fs::path data;
    std::string_view code;
  };
  for (const Case& c : {Case{blocked_create.path(), kTriposrConfigCreateFailed},
                        Case{blocked_write.path(), kTriposrConfigWriteFailed}}) {
    auto saved = save_triposr_manual_root(c.data, package());
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().message(), c.code);
    EXPECT_NE(saved.error().cause(), nullptr);
    // The package itself is good, so detection must pass on the failed save instead of answering a
    // status.
    auto detected = detect_triposr_package(c.data, package().string());
    ASSERT_FALSE(detected);
    EXPECT_EQ(detected.error().message(), c.code);
  }
}

// The launcher runs on its own: detached, in the package folder, its standard streams on
// /dev/null, in a session it leads.
TEST_F(TriposrPackageTest, LaunchStartsTheLauncherDetachedInThePackageFolder) {
  const fs::path report = data() / "report";
  // The links are read into variables first, because the redirection on the printf line can change
  // the shell's own stream 1. $$ stays the script's process id inside $(...), and field 6 of its
  // stat file is the session id. The report is written under a .tmp name and then renamed, so
  // whoever waits for it never sees half of it.
  const std::string body =
      "p=/proc/$$; i=$(readlink $p/fd/0); o=$(readlink $p/fd/1); e=$(readlink $p/fd/2)\n"
      "printf '%s\\n' \"$(pwd)\" \"$i\" \"$o\" \"$e\" \"$(cut -d' ' -f6 $p/stat)\" $$ > '" +
      report.string() + ".tmp'\nmv '" + report.string() + ".tmp' '" + report.string() + "'";
  struct Case {
    std::string launcher;
    bool executable;
  };
  // The second launcher has mode 0644 and cannot be executed directly, yet it must start just the
  // same.
  for (const Case& c : {Case{"run.sh", true}, Case{"启动.sh", false}}) {
    TempFolder folder;
    const auto launcher =
        folder.put(c.launcher, "#!/bin/sh\n" + body + "\n", c.executable ? 0755 : 0644);
    // Both cases use one report path; a report left from the first would end the second wait at
    // once with old content.
    fs::remove(report);
    process::DetachedLauncher detached;
    auto status = launch_triposr(detached, data(), folder.path().string(), child_environment());
    ASSERT_TRUE(status) << status.error().diagnostic();
    EXPECT_TRUE(status->launched);
    EXPECT_EQ(status->launcher, launcher);
    EXPECT_EQ(to_json(*status)["launched"], true);
    EXPECT_EQ(stored(), folder.path().string());

    ASSERT_TRUE(wait_for_file(report)) << c.launcher;
    const auto lines = lines_of(data_.read("report"));
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[0], folder.path().string());
    EXPECT_EQ(lines[1], "/dev/null");
    EXPECT_EQ(lines[2], "/dev/null");
    EXPECT_EQ(lines[3], "/dev/null");
    EXPECT_EQ(lines[4], lines[5]);  // its session's id is its own process id
  }
}

TEST_F(TriposrPackageTest, LaunchThatCannotStartFailsAfterStoringTheFolder) {
  // The file exists and is executable, so it is found as a launcher; the start itself then fails
  // because the interpreter in its first line does not exist.
  package_.put("run.sh", "#!/nonexistent/interpreter\n", 0755);
  process::DetachedLauncher detached;
  auto status = launch_triposr(detached, data(), package().string(), child_environment());
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(), kTriposrLauncherSpawnFailed);
  EXPECT_NE(status.error().cause(), nullptr);
  // The folder is stored before the start is tried, so a failed start does not lose it.
  EXPECT_EQ(stored(), package().string());

  // No folder is given now, so the stored one is used. It still exists but has lost its launcher,
  // hence this code and not the one for a missing path.
  fs::remove(package() / "run.sh");
  auto refused = launch_triposr(detached, data(), std::nullopt, child_environment());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), kTriposrLauncherNotFound);
}

// A fake package whose "interpreter" is a shell script: it records how it was called and then
// does what the test asks of the run script.
class TriposrGenerateTest : public TriposrPackageTest {
 protected:
  // The package has no launcher, which detection would refuse, so the folder is stored directly.
  // Generation needs only the folder, an interpreter and a run script.
  void SetUp() override {
    package_.put("app/run.py", "# the interpreter below stands in for Python\n");
    store(package().string());
    // The quote and the blanks in the name would break a command line put together for a shell.
    input_ = images_.put("it's a cat.png", "png");
  }

  // Installs venv/bin/python running `action` after recording its arguments and folder.
  void python(const std::string& action) const {
    // The record lies beside the script and is overwritten by each run, so calls() shows the last
    // one. The actions count arguments as the shell does: $1 is the run script, $2 the input
    // image, $3 "--output-dir" and $4 the folder for the mesh.
    package_.script(
        "venv/bin/python",
        "{ pwd; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; } > \"$0.calls\"\n" + action);
  }
  // The first line is the working folder, then one line per argument. Tests that expect no run
  // rely on a missing record reading as empty text.
  std::vector<std::string> calls() const {
    return lines_of(package_.read("venv/bin/python.calls"));
  }
  // Runs the coroutine to its end, so a test body can go on step by step.
  Result<TriposrMesh> generate(const fs::path& input) {
    return runtime_.block_on(generate_triposr_mesh(data(), input, child_environment()));
  }

  TempFolder images_;
  fs::path input_;
  // Declared last and so destroyed first, while the folders its work may use still exist.
  net::Runtime runtime_{net::RuntimeOptions{.worker_threads = 2, .blocking_threads = 1}};
};

TEST_F(TriposrGenerateTest, RunsTheScriptAndAnswersTheMeshOfItsOwnFolder) {
  // A picture and a second mesh, z.OBJ, lie beside mesh.obj; neither may be answered in its place.
  python("printf 'v 0 0 0\\n' > \"$4/mesh.obj\"; : > \"$4/mesh.png\"; : > \"$4/z.OBJ\"");
  auto mesh = generate(input_);
  ASSERT_TRUE(mesh) << mesh.error().diagnostic();
  const fs::path folder = mesh->path.parent_path();
  EXPECT_EQ(mesh->path.filename(), "mesh.obj");
  EXPECT_EQ(folder.parent_path(), package() / "outputs");
  EXPECT_EQ(to_json(*mesh)["path"], mesh->path.string());
  // The paths arrive as single arguments, quotes and blanks unchanged, in the script's folder.
  EXPECT_EQ(calls(), (std::vector<std::string>{(package() / "app").string(),
                                               (package() / "app/run.py").string(), input_.string(),
                                               "--output-dir", folder.string()}));

  // Another run gets a folder of its own: an earlier run's mesh is never answered.
  python("printf 'v 1 1 1\\n' > \"$4/other.Obj\"");
  auto second = generate(input_);
  ASSERT_TRUE(second) << second.error().diagnostic();
  EXPECT_NE(second->path.parent_path(), folder);
  EXPECT_EQ(second->path.filename(), "other.Obj");
  // The meshes of both earlier runs are still under outputs, so a search outside this run's own
  // folder would find one and succeed.
  python("true");
  auto nothing = generate(input_);
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error().message(), kTriposrOutputMissing);
}

// Two generations at once each answer the mesh of their own run.
TEST_F(TriposrGenerateTest, RunsAtOnceKeepTheirMeshesApart) {
  // The pause makes the runs overlap, and each writes its own input path into the mesh, so a
  // swapped result shows in the content.
  python("sleep 0.2; printf '%s' \"$2\" > \"$4/mesh.obj\"");
  const std::vector<fs::path> inputs = {images_.put("a.png", "a"), images_.put("b b.png", "b"),
                                        images_.put("c.png", "c")};
  // Every run is started before the first result is awaited; going through generate() would run
  // them one after the other.
  std::vector<std::future<Result<TriposrMesh>>> runs;
  for (const auto& input : inputs) {
    runs.push_back(boost::asio::co_spawn(runtime_.executor(),
                                         generate_triposr_mesh(data(), input, child_environment()),
                                         boost::asio::use_future));
  }
  std::set<fs::path> folders;
  for (std::size_t i = 0; i < runs.size(); ++i) {
    auto mesh = runs[i].get();
    ASSERT_TRUE(mesh) << mesh.error().diagnostic();
    EXPECT_EQ(files::read_file(mesh->path, 4096).value_or(""), inputs[i].string());
    folders.insert(mesh->path.parent_path());
  }
  // A set drops duplicates, so the sizes agree only if no two runs shared a folder.
  EXPECT_EQ(folders.size(), inputs.size());
}

TEST_F(TriposrGenerateTest, ScriptFailuresAnswerTheirErrorText) {
  struct Case {
    std::string action;
    std::string message;
  };
  // The message is the code, a colon and the script's error text as it came: the blank in front of
  // "CUDA" and the final newline both stay. Byte \377 cannot occur in UTF-8 and becomes U+FFFD,
  // the bytes EF BF BD. A script killed by a signal has written nothing, so nothing follows the
  // colon.
  const Case cases[] = {
      // Standard error untrimmed, invalid UTF-8 replaced.
      {"printf ' CUDA not available\\n' >&2; exit 1",
       "triposr_generate_failed: CUDA not available\n"},
      {"printf 'bad \\377\\n' >&2; exit 3", "triposr_generate_failed:bad \xEF\xBF\xBD\n"},
      {"kill -9 $$", "triposr_generate_failed:"},
      // Exit 0 but no mesh directly in the folder: a nested one or another extension is none.
      {"mkdir \"$4/0\"; : > \"$4/0/mesh.obj\"; : > \"$4/mesh.glb\"; mkdir \"$4/dir.obj\"",
       "triposr_output_missing"},
  };
  for (const auto& c : cases) {
    python(c.action);
    auto mesh = generate(input_);
    ASSERT_FALSE(mesh) << c.action;
    EXPECT_EQ(mesh.error().message(), c.message);
  }
}

TEST_F(TriposrGenerateTest, RefusesWhatIsMissingBeforeRunningAnything) {
  python("true");
  EXPECT_EQ(generate(images_.path() / "missing.png").error().message(), kTriposrInputNotFound);
  // A folder in place of the image counts as not found too.
  EXPECT_EQ(generate(images_.path()).error().message(), kTriposrInputNotFound);

  // From here on nothing is restored, so each expected code also shows the order of the checks.
  // With both script and interpreter gone the interpreter is reported, and with no stored folder
  // that comes before either.
  fs::rename(package() / "app/run.py", package() / "app/main.py");
  EXPECT_EQ(generate(input_).error().message(), kTriposrRunScriptNotFound);
  fs::remove(package() / "venv/bin/python");
  EXPECT_EQ(generate(input_).error().message(), kTriposrPythonNotFound);
  fs::remove(data() / "triposr/manual-root.txt");
  EXPECT_EQ(generate(input_).error().message(), kTriposrNotDetected);
  EXPECT_TRUE(calls().empty());
  // Every refusal must also come before the output folder is made.
  EXPECT_FALSE(fs::exists(package() / "outputs"));
}

TEST_F(TriposrGenerateTest, SpawnAndOutputFolderFailures) {
  // The file is there, so it is found as the interpreter, but mode 0644 makes the start fail.
  package_.put("venv/bin/python", "not executable", 0644);
  auto spawn = generate(input_);
  ASSERT_FALSE(spawn);
  EXPECT_EQ(spawn.error().message(), kTriposrGenerateSpawnFailed);
  EXPECT_NE(spawn.error().cause(), nullptr);

  python("true");
  // The attempt above may have left a folder of this name, which has to go before a file can take
  // its place.
  fs::remove_all(package() / "outputs");
  package_.put("outputs", "a file where the folder belongs");
  auto blocked = generate(input_);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().message(), kTriposrOutputCreateFailed);
  // The output folder is made before the interpreter starts, so this failure leaves no record of a
  // call.
  EXPECT_TRUE(calls().empty());
}

}  // namespace
}  // namespace pelm::shell
