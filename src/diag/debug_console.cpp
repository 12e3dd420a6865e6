/*
 * Decides once per process whether debug output is on, then turns each logged event into a plain
 * line for a log file and a coloured line for a terminal. The decision goes from arguments to
 * environment variables to env files and stops at the first that answers. `debug_console_log` asks
 * for that decision before it touches the process's console, so on that path no log file is opened
 * while the switch is off. A console guards its file and its output with separate locks, and all
 * consoles share one lock for standard error.
 */
#include "diag/debug_console.hpp"

#include <array>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <initializer_list>
#include <system_error>

#include <unistd.h>

#include "base/ascii.hpp"
#include "base/files.hpp"
#include "base/utf8.hpp"
#include "diag/diagnostics.hpp"

namespace pelm::diag {
namespace {

namespace fs = std::filesystem;

// Compared whole and case-sensitively with each argument, so "--console=1" is not a match.
constexpr std::array<std::string_view, 3> kFlags = {"--debug-console", "--console",
                                                    "--log-console"};
// The order is the precedence in the environment. In an env file it does not matter: there the
// first line that names any of the four decides.
constexpr std::array<std::string_view, 4> kVariables = {
    "PELM_DEBUG_CONSOLE", "PELM_CONSOLE", "PELM_LOG_CONSOLE", "VITE_PELM_DEBUG_CONSOLE"};
constexpr std::array<std::string_view, 2> kEnvFiles = {".env", "pelm.env"};
constexpr std::string_view kLogName = "pelm-debug-console.log";
constexpr std::size_t kMaxEnvFileBytes = 1 << 20;

constexpr std::string_view kEsc = "\x1b";
constexpr std::string_view kReset = "\x1b[0m";

bool is_switch_variable(std::string_view key) {
  for (const auto name : kVariables) {
    if (key == name) return true;
  }
  return false;
}

// `folder` and up to three of its parents.
std::vector<fs::path> folder_and_parents(fs::path folder) {
  std::vector<fs::path> out;
  // Four rounds give the folder and three parents: /a/b/c/d/work yields work, d, c and b, but not
  // a.
  for (int i = 0; i < 4; ++i) {
    out.push_back(folder);
    const fs::path parent = folder.parent_path();
    // The root is its own parent, and a relative path of one part has an empty one. Without this
    // stop the root would be listed repeatedly.
    if (parent == folder || parent.empty()) break;
    folder = parent;
  }
  return out;
}

// The value of the first switch line of the file, when it has one.
std::optional<bool> file_value(const fs::path& file) {
  auto text = files::read_file(file, kMaxEnvFileBytes);
  // Validity is judged on the whole text before a line is read, so one bad byte at the end also
  // discards a switch line above it.
  if (!text || !utf8::is_valid(*text)) return std::nullopt;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    // Without a line feed `end` is npos and `substr` takes all that is left, so an unterminated
    // last line still counts.
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (const auto entry = parse_env_line(line); entry && is_switch_variable(entry->first)) {
      // Answers for an empty value too: "PELM_CONSOLE=" in a file means off and ends the search,
      // whereas a blank environment variable is passed over.
      return is_truthy_flag(entry->second);
    }
  }
  return std::nullopt;
}

std::string concat(std::initializer_list<std::string_view> parts) {
  std::size_t size = 0;
  for (const auto part : parts)
    size += part.size();
  std::string out;
  out.reserve(size);
  for (const auto part : parts)
    out.append(part);
  return out;
}

// The latency column: plain and coloured.
std::pair<std::string, std::string> latency_column(std::optional<double> latency_ms) {
  if (!latency_ms) {
    // 17 characters, the width of a formatted latency: 8 for the number, 2 for "ms" and 7 for "
    // [SLOW]" or blanks.
    constexpr std::string_view plain = "   -             ";
    return {std::string(plain), concat({kEsc, "[90m", plain, kReset})};
  }
  const double x = *latency_ms;
  // `snprintf` bounds the text to 63 characters and a terminator, whatever the size of the number.
  char buffer[64];
  // Spelled out by hand because `%f` may write "nan" or "-nan". Of the infinities, the positive
  // one ends in the slow row and the negative one in the green row.
  if (std::isnan(x)) {
    std::snprintf(buffer, sizeof buffer, "%8s", "NaN");
  } else if (std::isinf(x)) {
    std::snprintf(buffer, sizeof buffer, "%8s", x > 0 ? "inf" : "-inf");
  } else {
    std::snprintf(buffer, sizeof buffer, "%8.1f", x);
  }
  const std::string_view number = buffer;
  // NaN fails both comparisons and so falls into the first row.
  if (x >= 200) {
    return {concat({number, "ms [SLOW]"}), concat({kEsc, "[91;1m", number, "ms [SLOW]", kReset})};
  }
  const std::string_view colour = x >= 50 ? "[93m" : "[92m";
  // Seven blanks take the place of " [SLOW]" to keep the columns aligned. In the coloured form
  // they come after the reset, so the colour covers the number and unit only.
  return {concat({number, "ms       "}), concat({kEsc, colour, number, "ms", kReset, "       "})};
}

// One mutex for the process, since every console falls back to the same descriptor; a lock per
// console would not keep their lines apart.
std::mutex& stderr_mutex() {
  static std::mutex mutex;
  return mutex;
}

// The process's switch: decided once, then read without locking.
std::once_flag switch_once;
std::atomic<bool> switch_value{false};

}  // namespace

bool is_truthy_flag(std::string_view text) {
  // Only whole words count. Other text, including the empty string, is false rather than an error.
  const std::string value = ascii::to_lower(utf8::trim(text));
  return value == "1" || value == "true" || value == "yes" || value == "on" || value == "debug" ||
         value == "enabled";
}

std::optional<std::pair<std::string, std::string>> parse_env_line(std::string_view line) {
  line = utf8::trim(line);
  if (line.empty() || line.starts_with('#')) return std::nullopt;
  // The blank after "export" is part of the prefix, so a key such as "exporter" stays intact.
  if (line.starts_with("export ")) line = utf8::trim(line.substr(7));
  const auto equals = line.find('=');
  if (equals == std::string_view::npos) return std::nullopt;
  const std::string_view key = utf8::trim(line.substr(0, equals));
  if (key.empty()) return std::nullopt;
  std::string_view value = utf8::trim(line.substr(equals + 1));
  // Quotes are stripped from each end separately, need not pair up, and may repeat: `"""x` gives
  // x. Double quotes go first, so `"'mixed'"` loses both kinds, while `'"inner"'` keeps its double
  // quotes because they are not at the ends during the first round.
  for (const char quote : {'"', '\''}) {
    while (value.starts_with(quote))
      value.remove_prefix(1);
    while (value.ends_with(quote))
      value.remove_suffix(1);
  }
  return std::pair(std::string(key), std::string(value));
}

ConsoleSwitchInputs process_console_switch_inputs() {
  ConsoleSwitchInputs inputs;
  if (auto cmdline = files::read_file("/proc/self/cmdline", 1 << 20)) {
    std::string_view rest = *cmdline;
    while (!rest.empty()) {
      // Each argument in this file ends with a NUL. The last NUL leaves `rest` empty and ends the
      // loop without adding an extra argument; an empty argument between others is kept.
      const auto end = rest.find('\0');
      inputs.arguments.emplace_back(rest.substr(0, end));
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
  }
  inputs.environment = env::Environment::from_process();
  // Shared by both calls below, as each clears it on success. A failed lookup leaves its field
  // empty, and the decision then skips those folders.
  std::error_code error;
  if (auto cwd = fs::current_path(error); !error) inputs.working_folder = cwd;
  if (auto exe = fs::read_symlink("/proc/self/exe", error); !error) inputs.executable = exe;
  return inputs;
}

bool decide_debug_console(const ConsoleSwitchInputs& inputs) {
  for (const auto& argument : inputs.arguments) {
    for (const auto flag : kFlags) {
      if (argument == flag) return true;
    }
  }
  for (const auto name : kVariables) {
    const auto value = inputs.environment.get(name);
    // Only blank values let the next variable speak. Any other text decides, so an unknown word
    // such as "maybe" means off.
    if (!value || utf8::is_blank(*value)) continue;
    return is_truthy_flag(*value);
  }
  // Working folder first, then the executable's. The two chains may overlap; a folder listed twice
  // is just searched again.
  std::vector<fs::path> folders;
  if (inputs.working_folder) {
    for (auto& folder : folder_and_parents(*inputs.working_folder))
      folders.push_back(folder);
  }
  if (inputs.executable && inputs.executable->has_parent_path()) {
    for (auto& folder : folder_and_parents(inputs.executable->parent_path())) {
      folders.push_back(folder);
    }
  }
  for (const auto& folder : folders) {
    for (const auto name : kEnvFiles) {
      // Tests whether the file has an answer, not what it is: a file that says off also ends the
      // search.
      if (const auto value = file_value(folder / name)) return *value;
    }
  }
  return false;
}

// The first call to get here fixes the answer, and the inputs of later calls are ignored. To have
// an effect, a caller with its own inputs must therefore run before `debug_console_enabled`. If
// the decision throws, `call_once` stays open and the next call tries again.
bool init_debug_console_flag(const ConsoleSwitchInputs& inputs) {
  std::call_once(switch_once, [&] { switch_value.store(decide_debug_console(inputs)); });
  return switch_value.load();
}

bool debug_console_enabled() {
  // The process's own inputs are gathered by the first caller only; later callers (and callers
  // while it runs) read the decision.
  static const bool decided = init_debug_console_flag(process_console_switch_inputs());
  return decided;
}

std::string format_console_time(const std::tm& local, int milliseconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%02d:%02d:%02d.%03d", local.tm_hour, local.tm_min, local.tm_sec,
                milliseconds);
  return text;
}

TagStyle tag_style(std::string_view tag) {
  struct Row {
    std::string_view tag;
    std::string_view label;
    std::string_view colour;
  };
  // Labels are padded to eight characters to line up. Colours lack the closing "m", which
  // `format_debug_line` adds.
  static constexpr Row kRows[] = {
      {"BE-IPC", "BE-IPC  ", "36"},   {"FE-IPC", "FE-IPC  ", "94"},
      {"FE-HTTP", "FE-HTTP ", "96"},  {"SDK-HTTP", "SDK-HTTP", "95"},
      {"SDK-BOOT", "SDK-BOOT", "35"}, {"BE-HTTP", "BE-HTTP ", "32"},
      {"FE-LAG", "FE-LAG! ", "91;1"}, {"FE-ERR", "ERROR   ", "91;1"},
      {"BE-ERR", "ERROR   ", "91;1"}, {"FE-LOG", "FE-LOG  ", "33"},
      {"SYS", "SYSTEM  ", "90"},
  };
  for (const auto& row : kRows) {
    if (row.tag == tag) return {std::string(row.label), std::string(row.colour)};
  }
  // An unknown tag is caller's text that goes into the line, so it is escaped; the labels in the
  // table need no escaping.
  return {escape_control_characters(tag), "37"};
}

DebugLine format_debug_line(std::string_view time_text, std::string_view tag,
                            std::optional<double> latency_ms, std::string_view text) {
  const TagStyle style = tag_style(tag);
  const auto [plain_column, coloured_column] = latency_column(latency_ms);
  // Escaped before the colour sequences are added, which must reach the terminal intact. Line
  // feeds become visible text, so one call stays one line.
  const std::string message = escape_control_characters(text);
  DebugLine line;
  line.plain = concat({"[", time_text, "] [", style.label, "] [", plain_column, "] ", message});
  line.coloured = concat({kEsc, "[90m[", time_text, "]", kReset, " ", kEsc, "[", style.colour, "m[",
                          style.label, "]", kReset, " [", coloured_column, "] ", message});
  return line;
}

namespace {

// The log file beside the executable, when the executable has a folder.
std::optional<fs::path> log_path_beside(const std::optional<fs::path>& executable) {
  if (!executable || !executable->has_parent_path()) return std::nullopt;
  return executable->parent_path() / kLogName;
}

// Whether the file can be opened there for appending (which creates it); asked on every call,
// since the folder's permissions and the file may change while the program runs.
bool log_file_opens(const std::optional<fs::path>& path) {
  // The descriptor lasts only for this expression. A probe that succeeds leaves an empty file
  // behind if there was none.
  return path && open_private_log(*path).is_open();
}

}  // namespace

fs::path debug_console_log_path(const std::optional<fs::path>& executable,
                                const fs::path& fallback_folder) {
  auto beside = log_path_beside(executable);
  if (log_file_opens(beside)) return std::move(*beside);
  return fallback_folder / kLogName;
}

fs::path debug_console_log_path() {
  // The executable's folder stays what it was at start (a replaced executable is read back
  // with " (deleted)" after its own name, in the same folder), so it is read once. The
  // fallback folder is looked up only when the file cannot be opened beside it.
  static const std::optional<fs::path> beside = [] {
    std::error_code error;
    std::optional<fs::path> executable;
    if (auto exe = fs::read_symlink("/proc/self/exe", error); !error) executable = exe;
    return log_path_beside(executable);
  }();
  if (log_file_opens(beside)) return *beside;
  return per_user_log_folder(env::Environment::from_process()) / kLogName;
}

DebugConsole::DebugConsole(bool enabled, fs::path log_path,
                           std::shared_ptr<const time::Clock> clock)
    : enabled_(enabled), log_path_(std::move(log_path)), clock_(std::move(clock)) {}

void DebugConsole::log(std::string_view tag, std::optional<double> latency_ms,
                       std::string_view text) {
  if (!enabled_) return;
  const auto now = clock_->now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  ::localtime_r(&seconds, &local);
  // `floor` rounds towards the past, so the remainder is 0 to 999 even before 1970: 0.3 s before
  // the epoch gives 700, not -300.
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(
                          now - std::chrono::floor<std::chrono::seconds>(now))
                          .count();
  const DebugLine line = format_debug_line(format_console_time(local, static_cast<int>(millis)),
                                           tag, latency_ms, text);
  // The file's lock is released before the output's is taken, so the two are not held together.
  // Lines from different threads may thus appear in a different order in each target.
  append_log_line(line.plain);

  const std::string coloured = line.coloured + "\n";
  {
    std::lock_guard lock(output_mutex_);
    // After a failed write the whole line goes to standard error. The output stays registered, so
    // the next line tries it again.
    if (output_fd_.is_open() && files::write_all(output_fd_.get(), coloured) == 0) return;
  }
  std::lock_guard lock(stderr_mutex());
  // Standard error is the last place a line can go: a failed write has nowhere to be told.
  (void)files::write_all(STDERR_FILENO, coloured);
}

void DebugConsole::append_log_line(std::string_view line) {
  std::lock_guard lock(log_mutex_);
  if (!log_opened_) {
    // Set before the attempt: a failed open is not retried, and this console's later lines are
    // dropped from the file.
    log_opened_ = true;
    log_fd_ = open_private_log(log_path_);
  }
  if (!log_fd_.is_open()) return;
  std::string whole(line);
  whole.push_back('\n');
  // A line the file cannot take is dropped: the console line itself is still written.
  (void)files::write_all(log_fd_.get(), whole);
}

void DebugConsole::set_output(int fd) {
  // Waits for a line in progress, so the old descriptor is not replaced in the middle of a write.
  std::lock_guard lock(output_mutex_);
  output_fd_ = files::FileDescriptor(fd);
}

// The log path is chosen at the first call and kept, even if `debug_console_log_path()` would
// later answer differently. A direct call builds the console, and probes for the file, even when
// the switch is off.
DebugConsole& process_debug_console() {
  // Never destroyed: threads may still log while the process exits.
  static DebugConsole* const console =
      new DebugConsole(debug_console_enabled(), debug_console_log_path());
  return *console;
}

void debug_console_log(std::string_view tag, std::optional<double> latency_ms,
                       std::string_view text) {
  if (!debug_console_enabled()) return;
  process_debug_console().log(tag, latency_ms, text);
}

}  // namespace pelm::diag
