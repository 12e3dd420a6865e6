#pragma once
// Diagnostic text and files: redaction of secrets, escaping of control characters in logged
// text, the per-user folder that holds the program's logs, private log files, and the
// generation log. Free functions only, each safe to call from any thread.

#include <filesystem>
#include <string>
#include <string_view>

#include "base/env.hpp"
#include "base/error.hpp"
#include "base/files.hpp"

namespace pelm::diag {

// `text` with every occurrence of `secret`, left to right and not overlapping, replaced by
// "<redacted>"; an empty secret leaves the text as it is.
std::string redact_secret(std::string_view text, std::string_view secret);

// `text` made safe for one log line: invalid UTF-8 replaced by U+FFFD, then LF, CR and tab
// written as "\n", "\r", "\t", the other C0 controls and DEL as "\xHH", and the C1 controls as
// "\u00HH", so that a message can neither start a new line nor drive a terminal.
std::string escape_control_characters(std::string_view text);

// The folder for the program's own log files: $XDG_RUNTIME_DIR when it names an existing
// folder by an absolute path (a private per-user folder), else $TMPDIR on the same terms, else
// /tmp.
std::filesystem::path per_user_log_folder(const env::Environment& environment);

// Opens `path` for appending, creating it with mode 0600 when absent, without following a
// symbolic link and without waiting (a FIFO is refused). Refuses (a closed descriptor) anything
// that is not a regular file owned by this user; tightens the mode of an existing file to 0600.
files::FileDescriptor open_private_log(const std::filesystem::path& path);

// Opens `path` as `open_private_log` does, writes `line` and a line feed in one append, and
// closes it. Answers whether the whole line was written.
bool append_private_log_line(const std::filesystem::path& path, std::string_view line);

// Writes `line` and a line feed to standard error in one write.
void write_standard_error_line(std::string_view line);

// The one line for a failure that its caller goes on without: "<what> failed: <the error's
// diagnostic form> (<why>)", control characters escaped. `what` names the step ("storage
// layout"), `why` says why going on is right ("the start goes on without it").
std::string ignored_failure_line(std::string_view what, const Error& error, std::string_view why);
// Writes ignored_failure_line to standard error.
void report_ignored_failure(std::string_view what, const Error& error, std::string_view why);

// "pelm-generation.log" in `folder`.
std::filesystem::path generation_log_path(const std::filesystem::path& folder);

// Appends one line (control characters escaped) and a line feed to the generation log in the
// per-user log folder of the process environment. The file is opened and closed for each line,
// so it may be moved or deleted at any time. Every failure is ignored.
void append_generation_log(std::string_view line);

}  // namespace pelm::diag
