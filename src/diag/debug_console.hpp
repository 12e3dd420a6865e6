#pragma once
// The debug console: an optional live view of every request the program handles. When it is
// switched on, each `debug_console_log` line goes coloured to the console output (standard
// error unless start-up registers another) and plain to the debug-console log file.
//
// The switch is decided once per process: a flag on the command line ("--debug-console",
// "--console", "--log-console") switches it on; otherwise the first of PELM_DEBUG_CONSOLE,
// PELM_CONSOLE, PELM_LOG_CONSOLE, VITE_PELM_DEBUG_CONSOLE that is set and not blank decides;
// otherwise the first line naming one of them in the ".env" and "pelm.env" files of the working
// folder and up to three of its parents, then of the executable's folder and up to three of its
// parents; otherwise it is off.
//
// Thread safety: the free functions may be called from any thread; the structs are plain values.

#include <ctime>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/env.hpp"
#include "base/files.hpp"
#include "base/thread_annotations.hpp"
#include "base/time.hpp"

namespace pelm::diag {

// ---- The switch ----

// True when `text`, trimmed and lower-cased, is "1", "true", "yes", "on", "debug" or "enabled".
bool is_truthy_flag(std::string_view text);

// The key and value of one line of a ".env" file: blank lines and "#" comments give none, a
// leading "export " is dropped, the line is split at its first "=" (none without one or with an
// empty key), key and value are trimmed, then the value loses its surrounding double quotes and
// then its surrounding single quotes.
std::optional<std::pair<std::string, std::string>> parse_env_line(std::string_view line);

// What the switch is decided from. A value.
struct ConsoleSwitchInputs {
  std::vector<std::string> arguments;  // the program's own path included
  env::Environment environment{env::Environment::Variables{}};
  std::optional<std::filesystem::path> working_folder;
  std::optional<std::filesystem::path> executable;  // the executable file's path
};

// The inputs of this process: /proc/self/cmdline, the environment, the working folder and
// /proc/self/exe.
ConsoleSwitchInputs process_console_switch_inputs();

// Flags win over variables, variables over files. Unreadable files, and files that are not
// valid UTF-8, are skipped.
bool decide_debug_console(const ConsoleSwitchInputs& inputs);

// Decides the process's switch from `inputs` unless it is decided already; answers it.
bool init_debug_console_flag(const ConsoleSwitchInputs& inputs);

// The process's switch, decided on first use from the process's own inputs.
bool debug_console_enabled();

// ---- Lines ----

// "%H:%M:%S" and "." and three digits of milliseconds: "09:05:03.042".
std::string format_console_time(const std::tm& local, int milliseconds);

struct TagStyle {
  std::string label;   // eight characters for the known tags; the tag itself otherwise
  std::string colour;  // the SGR code: "36", "91;1"...
};

// The tag table: "BE-IPC", "FE-IPC", "FE-HTTP", "SDK-HTTP", "SDK-BOOT", "BE-HTTP", "FE-LAG",
// "FE-ERR", "BE-ERR", "FE-LOG", "SYS"; any other tag is its own label in colour 37.
TagStyle tag_style(std::string_view tag);

struct DebugLine {
  std::string plain;     // for the log file
  std::string coloured;  // for the console
};

// One line: "[time] [label] [latency column] text". The latency is written with one decimal in
// a field of eight, then "ms" and padding to 17 characters; green below 50 ms, yellow below
// 200 ms, red with " [SLOW]" from 200 ms (the unrounded value decides); a dash when absent.
// Control characters of the tag and the text are escaped.
DebugLine format_debug_line(std::string_view time_text, std::string_view tag,
                            std::optional<double> latency_ms, std::string_view text);

// ---- Targets ----

// The log file: "pelm-debug-console.log" beside the executable when it can be opened there for
// appending (which creates it), else in `fallback_folder`.
std::filesystem::path debug_console_log_path(const std::optional<std::filesystem::path>& executable,
                                             const std::filesystem::path& fallback_folder);
// The same for this process, with the per-user log folder as fallback.
std::filesystem::path debug_console_log_path();

// Where lines go. The process has one (`debug_console_log` writes through it); tests make
// their own.
//
// Thread safety: may be shared between threads; log, append_log_line and set_output may be
// called concurrently (the log file and the output each have their own lock).
class DebugConsole {
 public:
  DebugConsole(bool enabled, std::filesystem::path log_path,
               std::shared_ptr<const time::Clock> clock = time::system_clock());
  ~DebugConsole() = default;
  DebugConsole(const DebugConsole&) = delete;
  DebugConsole& operator=(const DebugConsole&) = delete;

  bool enabled() const { return enabled_; }

  // Formats one line (time stamp taken once), appends the plain form to the log file and
  // writes the coloured form to the registered output, or to standard error when none is
  // registered or the write fails. Does nothing when switched off. Never fails.
  void log(std::string_view tag, std::optional<double> latency_ms, std::string_view text);

  // Appends `line` and a line feed to the log file, opened (once, on first use, mode 0600, no
  // symbolic link followed) for appending; lines are dropped when it cannot be opened.
  void append_log_line(std::string_view line);

  // Registers `fd` (taken over) as the target of coloured lines, closing the one before.
  void set_output(int fd);

 private:
  const bool enabled_;
  const std::filesystem::path log_path_;
  const std::shared_ptr<const time::Clock> clock_;
  Mutex log_mutex_;
  files::FileDescriptor log_fd_ GUARDED_BY(log_mutex_);
  bool log_opened_ GUARDED_BY(log_mutex_) = false;
  Mutex output_mutex_;
  files::FileDescriptor output_fd_ GUARDED_BY(output_mutex_);
};

// The process's console (switch from `debug_console_enabled`, log file at
// `debug_console_log_path()`).
DebugConsole& process_debug_console();

void debug_console_log(std::string_view tag, std::optional<double> latency_ms,
                       std::string_view text);

}  // namespace pelm::diag
