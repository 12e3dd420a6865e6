/*
 * Builds one-line diagnostic text and appends it to log files that are opened with owner and mode
 * checks. ignored_failure_line and append_generation_log escape their text first;
 * append_private_log_line and write_standard_error_line only add the line feed, so their callers
 * do any escaping. A generation log line goes from the environment's folder through
 * open_private_log to one append. No function here calls redact_secret, so secrets must be
 * replaced before text is handed over.
 */
#include "diag/diagnostics.hpp"

#include <cerrno>
#include <cstdio>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/utf8.hpp"

namespace pelm::diag {
namespace {

namespace fs = std::filesystem;

std::optional<fs::path> usable_folder(const env::Environment& environment, std::string_view name) {
  const auto value = environment.get(name);
  if (!value || value->empty()) return std::nullopt;
  fs::path folder(*value);
  std::error_code error;
  // A relative path would depend on the working directory. The error_code overload makes a missing
  // or unreadable folder count as unusable instead of throwing.
  if (!folder.is_absolute() || !fs::is_directory(folder, error)) return std::nullopt;
  return folder;
}

void append_hex(std::string& out, unsigned value, int digits) {
  static constexpr char kDigits[] = "0123456789abcdef";
  // The highest digit comes first, with leading zeros: 0x85 in 4 digits shifts by 12, 8, 4 and 0
  // and gives "0085".
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
    out.push_back(kDigits[(value >> shift) & 0xF]);
}

}  // namespace

std::string redact_secret(std::string_view text, std::string_view secret) {
  // An empty secret would match at every position without moving `from` on, so the loop below
  // would never end.
  if (secret.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t from = 0;
  for (std::size_t at = text.find(secret); at != std::string_view::npos;
       at = text.find(secret, from)) {
    out.append(text.substr(from, at - from));
    out.append("<redacted>");
    from = at + secret.size();
  }
  out.append(text.substr(from));
  return out;
}

std::string escape_control_characters(std::string_view text) {
  // Decoding first leaves well-formed UTF-8, so a 0xC2 byte below is a lead byte with its
  // continuation after it.
  const std::string valid = utf8::decode_lossy(text);
  std::string out;
  out.reserve(valid.size());
  for (std::size_t i = 0; i < valid.size(); ++i) {
    const auto byte = static_cast<unsigned char>(valid[i]);
    if (byte == '\n') {
      out += "\\n";
    } else if (byte == '\r') {
      out += "\\r";
    } else if (byte == '\t') {
      out += "\\t";
    } else if (byte < 0x20 || byte == 0x7F) {
      out += "\\x";
      append_hex(out, byte, 2);
    } else if (byte == 0xC2 && i + 1 < valid.size() &&
               static_cast<unsigned char>(valid[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(valid[i + 1]) <= 0x9F) {
      // U+0080 to U+009F, the C1 controls (CSI among them).
      out += "\\u";
      append_hex(out, static_cast<unsigned char>(valid[i + 1]), 4);
      // The second byte is already in the escape; copied as well, it would stand alone as invalid
      // UTF-8.
      ++i;
    } else {
      out.push_back(valid[i]);
    }
  }
  return out;
}

fs::path per_user_log_folder(const env::Environment& environment) {
  if (auto folder = usable_folder(environment, "XDG_RUNTIME_DIR")) return *folder;
  if (auto folder = usable_folder(environment, "TMPDIR")) return *folder;
  return fs::path("/tmp");
}

files::FileDescriptor open_private_log(const fs::path& path) {
  int fd;
  do {
    // Non-blocking: a FIFO planted at the path fails the open instead of holding it.
    fd = ::open(path.c_str(),
                O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK,
                0600);
  } while (fd < 0 && errno == EINTR);
  // Ownership is taken before the checks, so the early return below closes the descriptor.
  files::FileDescriptor owned(fd);
  if (!owned.is_open()) return owned;
  struct stat info {};
  // The open descriptor is examined, not the path, so the file checked is the file written even if
  // the path changes meanwhile. A FIFO that already has a reader does open, and is refused here.
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) {
    // Someone else's file (planted in a shared folder), or not a file at all.
    return files::FileDescriptor();
  }
  // The mode given to open applies only to a new file. An existing 0644 has 0644 & 077 = 044, so
  // it is narrowed.
  if ((info.st_mode & 077) != 0) ::fchmod(fd, 0600);
  return owned;
}

bool append_private_log_line(const fs::path& path, std::string_view line) {
  const files::FileDescriptor fd = open_private_log(path);
  if (!fd.is_open()) return false;
  std::string whole(line);
  whole.push_back('\n');
  // One write in append mode: a line is never interleaved with another process's line.
  return files::write_all(fd.get(), whole) == 0;
}

void write_standard_error_line(std::string_view line) {
  std::string text(line);
  text.push_back('\n');
  std::fwrite(text.data(), 1, text.size(), stderr);
}

std::string ignored_failure_line(std::string_view what, const Error& error, std::string_view why) {
  std::string line(what);
  line += " failed: ";
  line += error.diagnostic();
  line += " (";
  line += why;
  line += ')';
  // Escaping the assembled line covers a control character in any of its three parts.
  return escape_control_characters(line);
}

void report_ignored_failure(std::string_view what, const Error& error, std::string_view why) {
  write_standard_error_line(ignored_failure_line(what, error, why));
}

fs::path generation_log_path(const fs::path& folder) {
  return folder / "pelm-generation.log";
}

void append_generation_log(std::string_view line) {
  // Worked out once, at the first line logged; later changes to the environment do not move the
  // log.
  static const fs::path path =
      generation_log_path(per_user_log_folder(env::Environment::from_process()));
  append_private_log_line(path, escape_control_characters(line));
}

}  // namespace pelm::diag
